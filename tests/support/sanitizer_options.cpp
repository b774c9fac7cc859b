// The sanitizers' default options of every test program and peer, compiled into each
// (tests/CMakeLists.txt, rezoverizo_sanitizer_options), so that a program behaves the same
// however it is started: by ctest, by hand, or as a peer of another test. Options given in
// the environment (ASAN_OPTIONS, ...) still override these one by one.
//
// Programs that load the OpenCL runtime (REZOVERIZO_TEST_LOADS_OPENCL) need two more.
// PoCL compiles kernels with LLVM on threads of its own:
// - use_sigaltstack=0: those threads install heap-allocated alternate signal stacks,
//   which AddressSanitizer's thread-exit hook unmaps as if it had made them ("unable to
//   unmap" CHECK failure, the process dies). Whether such a thread runs at all depends on
//   PoCL's kernel cache and on the CPU, so without it these programs pass on a warm machine
//   and die on a fresh one.
// - intercept_tls_get_addr=0: the leak checker's tracking of the dynamic thread-local
//   blocks of the libclang PoCL loads can record a bogus range for the compiling thread,
//   which makes the checker itself crash at exit.

#ifndef REZOVERIZO_TEST_LOADS_OPENCL
#define REZOVERIZO_TEST_LOADS_OPENCL 0
#endif

/** Options of one program's own (REZOVERIZO_TEST_ASAN_EXTRA, a string literal ending in
    ':' when not empty). */
#ifndef REZOVERIZO_TEST_ASAN_EXTRA
#define REZOVERIZO_TEST_ASAN_EXTRA ""
#endif

#define REZOVERIZO_TEST_ASAN_BASE REZOVERIZO_TEST_ASAN_EXTRA "detect_leaks=1:abort_on_error=0:strict_string_checks=1"

extern "C" __attribute__ ((visibility ("default"), used)) const char* __asan_default_options()
{
#if REZOVERIZO_TEST_LOADS_OPENCL
    return REZOVERIZO_TEST_ASAN_BASE ":use_sigaltstack=0:intercept_tls_get_addr=0";
#else
    return REZOVERIZO_TEST_ASAN_BASE;
#endif
}

extern "C" __attribute__ ((visibility ("default"), used)) const char* __ubsan_default_options()
{
#ifdef REZOVERIZO_UBSAN_SUPPRESSIONS
    return "print_stacktrace=1:halt_on_error=1:suppressions=" REZOVERIZO_UBSAN_SUPPRESSIONS;
#else
    return "print_stacktrace=1:halt_on_error=1";
#endif
}

#ifdef REZOVERIZO_TSAN_SUPPRESSIONS
extern "C" __attribute__ ((visibility ("default"), used)) const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" REZOVERIZO_TSAN_SUPPRESSIONS;
}
#endif

// The leak checker's suppressions of every test program (this definition takes the place of the
// GPU runtime's weak one, whose two lines it keeps):
// - PoCL and LLVM keep the kernel compiler's objects until the process ends.
// - OpenSSL (under libcurl, the network client's transport) keeps a thread's state in blocks of
//   its own allocator until the thread's exit handler frees them; a transfer's thread ending as
//   the program ends leaves one behind (seen: 904 bytes from CRYPTO_zalloc, now and then).
extern "C" __attribute__ ((visibility ("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libpocl.so\n"
           "leak:libLLVM\n"
           "leak:libcrypto.so\n";
}
