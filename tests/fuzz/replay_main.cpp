/* Runs a fuzz target over the files named on the command line, for builds without libFuzzer. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <glib.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (int i = 1; i < argc; i++) {
        g_autofree gchar *contents = nullptr;
        gsize length = 0;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(argv[i], &contents, &length, &error)) {
            fprintf(stderr, "%s\n", error->message);
            return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(contents), length);
        replayed++;
    }
    printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
