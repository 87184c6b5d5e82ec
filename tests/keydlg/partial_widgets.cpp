// A widget library with every function but XPDestroyWidget.
#define EXPORT extern "C" __attribute__((visibility("default")))
// Twelve empty bodies are enough, since the test calls none of them. C linkage keeps the plain
// names, by which a library's functions are looked up.
EXPORT void XPCreateWidget() {}
EXPORT void XPShowWidget() {}
EXPORT void XPHideWidget() {}
EXPORT void XPIsWidgetVisible() {}
EXPORT void XPGetWidgetDescriptor() {}
EXPORT void XPSetWidgetDescriptor() {}
EXPORT void XPSetWidgetProperty() {}
EXPORT void XPGetWidgetProperty() {}
EXPORT void XPAddWidgetCallback() {}
EXPORT void XPSetKeyboardFocus() {}
EXPORT void XPBringRootWidgetToFront() {}
EXPORT void XPGetWidgetGeometry() {}
