// The program's two static objects, constructed in this order before the
// dialogs start and destroyed in reverse order at the end.
#include "FrameTarget.h"
#include "QuorvaneApp.h"

CQuorvaneApp theApp;
CFrameTarget theFrame;
