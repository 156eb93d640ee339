// The tests' PAM module: each entry point hands its handle to the hook that
// the test program exports ("nuv_pam_test_hook", PamTest.h), so test bodies
// run where a login module runs: inside a PAM call, where PAM keeps module
// data and answers the module-only calls.
#include <dlfcn.h>
#include <security/pam_modules.h>

namespace {

using Hook = int (*)(pam_handle_t*, int, int, const char**);

int Call(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    const auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "nuv_pam_test_hook"));
    return hook != nullptr ? hook(pamh, flags, argc, argv) : PAM_IGNORE;
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Call(pamh, flags, argc, argv);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Call(pamh, flags, argc, argv);
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Call(pamh, flags, argc, argv);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Call(pamh, flags, argc, argv);
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Call(pamh, flags, argc, argv);
}

} // extern "C"
