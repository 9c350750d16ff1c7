/*
 * Declares the application object, which passes null to its base, and its accessor.
 */
#pragma once
#include "appframe/Application.h"

// The library's application object.
class CCorvidRemoteModuleApp : public appframe::ApplicationBase {
public:
    CCorvidRemoteModuleApp() : ApplicationBase(nullptr) {}
    BOOL InitInstance() override;
};

CCorvidRemoteModuleApp& TheApp();
