/* Built into every test program of a ThreadSanitizer build: the suppressions file for GLib's
 * internals, without the runner having to name it. */
extern "C" const char *__tsan_default_options()
{
    return "suppressions=" TSAN_SUPPRESSIONS;
}
