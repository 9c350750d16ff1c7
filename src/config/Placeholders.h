#pragma once
// Branding placeholders ("%pro1%", "%Company%", "%PROSILVER%", ...) filled
// from product.cfg and install.cfg.
#include "appframe/WideString.h"

namespace config {

// Replaces every placeholder of the three case forms (all lower case, first
// letter capital, all capitals) in place; other spellings stay.
void FillPlaceholders(appframe::WideString& text);

// The name of the installed product: pro1 to pro4 by the edition ("Module")
// and product ("trevaproduct") codes of install.cfg.
appframe::WideString ProsilverValue();

}  // namespace config
