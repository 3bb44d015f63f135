// A program that crashes on request, linked with the crash guard like every main program.
//   crashchild segv|bus|fpe|ill|abort
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* how = argv[1];
    if (strcmp(how, "segv") == 0) {
        // A page with no access rights: a real fault, which no sanitizer check intercepts before it happens.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 3;
        *static_cast<volatile int*>(page) = 1;
    } else if (strcmp(how, "abort") == 0) {
        abort();
    } else if (strcmp(how, "bus") == 0) {
        raise(SIGBUS);
    } else if (strcmp(how, "fpe") == 0) {
        raise(SIGFPE);
    } else if (strcmp(how, "ill") == 0) {
        raise(SIGILL);
    }
    return 0;
}
