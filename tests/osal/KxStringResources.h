#pragma once
// String resources of the test program that exercise the KxString loader and the
// identifier forms of Format and FormatMessageW.
#define IDS_KXOSAL_SHORT 29001     // "Resource text"
#define IDS_KXOSAL_LONG300 29002   // 300 code units: 'A' + i % 26
#define IDS_KXOSAL_LONG255 29003   // 255 code units: 'A' + i % 26
#define IDS_KXOSAL_FORMAT 29004    // "%s has %i items"
#define IDS_KXOSAL_MESSAGE 29005   // "%1 and %2!d!"
