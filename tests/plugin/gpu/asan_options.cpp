// PoCL compiles kernels with a libclang it loads at run time, and the leak checker's
// tracking of that library's thread-local blocks can record a bogus range for the thread
// that compiled, which makes the checker itself crash at exit. Its dynamic thread-local
// blocks are therefore left untracked.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
