// A library for the install test to load and then replace, as the simulator loads the plug-in.
__declspec(dllexport) int corvane_test_loaded(void);
int corvane_test_loaded(void) { return 7; }
