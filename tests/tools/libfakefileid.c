/* Stands in for the file-identification library in tests: counts calls of its entry points. */
static int g_init_calls;
static int g_deinit_calls;

int FIInit(void) { return ++g_init_calls > 0 ? 0 : 1; }
int FIDeInit(void) { ++g_deinit_calls; return 0; }
int fakeFileIdInitCalls(void) { return g_init_calls; }
int fakeFileIdDeinitCalls(void) { return g_deinit_calls; }
