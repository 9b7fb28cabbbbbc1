// The tests' allocation-failure injector, loaded into the program with LD_PRELOAD. It stands
// between the program (and every library in it) and the C library's allocator, and makes one
// allocation fail, or every one from some point on, as memory running out would: NULL with
// errno ENOMEM. It says nothing on stderr; everything it has to tell goes into files the test
// names.
//
//   PALCYCLE_FAIL_ALLOCATION=N   the Nth allocation fails (counting from 1); unset or 0: none.
//   PALCYCLE_FAIL_MODE=once|from once (the default): that one only; from: it and every one after.
//   PALCYCLE_ALLOCATION_COUNTS=F a file of four native 64-bit counters, kept up to date while the
//                                program runs (shared with it), so that they are there however it
//                                ends: allocations asked for, of them failed, palette loads
//                                (set_palette, one a frame once the demo cycles), and the palette
//                                loads made when the first failure was given.
//   PALCYCLE_FAULT_RECORD=F      where a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is
//                                written down before the program's own handling of it runs: the
//                                signal, then one line a stack frame from the faulting one
//                                outwards, "object<TAB>offset<TAB>symbol", offset in hexadecimal
//                                from the object's load address (addr2line takes it as it is),
//                                and an "entry" line: the library function the program called
//                                that had not returned, where the crash is inside libraries.
//   PALCYCLE_FAILURE_RECORD=F    where the stack of the first allocation made to fail is written,
//                                in the same form, from the injector's caller outwards.
//
// C rather than C++: it runs before anything else in the process is set up, inside malloc, and
// must bring in no allocator of its own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

enum counter { allocations, failures, palettes, palettes_at_failure, counter_count };

// Until the file is mapped, and where none is asked for, the counters live here.
static uint64_t local_counters[counter_count];
static uint64_t *counters = local_counters;

static uint64_t fail_at;  // 0: never
static int fail_from_then_on;
static int configured;

// The injector's own work (its set-up, a crash being written down) allocates through the real
// functions, uncounted and never failed.
static __thread int inside_injector __attribute__((tls_model("initial-exec")));

static void *(*real_malloc)(size_t);
static void *(*real_calloc)(size_t, size_t);
static void *(*real_realloc)(void *, size_t);
static void *(*real_reallocarray)(void *, size_t, size_t);
static void (*real_free)(void *);
static int (*real_posix_memalign)(void **, size_t, size_t);
static void *(*real_aligned_alloc)(size_t, size_t);
static void *(*real_memalign)(size_t, size_t);
static void *(*real_valloc)(size_t);
static void *(*real_pvalloc)(size_t);
static int (*real_sigaction)(int, const struct sigaction *, struct sigaction *);
static void (*real_set_palette)(const void *);

// dlsym itself may allocate before the real functions are known: from here, never freed.
static _Alignas(16) unsigned char bootstrap[64 * 1024];
static size_t bootstrap_used;
// Read by the allocation functions that dlsym calls back into.
static volatile int resolving;

static void *bootstrap_allocation(size_t size) {
    const size_t header = 16;
    const size_t rounded = (size + 15u) & ~(size_t)15u;
    if (bootstrap_used + header + rounded > sizeof bootstrap) {
        return NULL;
    }
    unsigned char *block = bootstrap + bootstrap_used;
    bootstrap_used += header + rounded;
    memcpy(block, &size, sizeof size);
    return block + header;
}

static int from_bootstrap(const void *pointer) {
    const unsigned char *p = pointer;
    return p >= bootstrap && p < bootstrap + sizeof bootstrap;
}

static size_t bootstrap_size(const void *pointer) {
    size_t size;
    memcpy(&size, (const unsigned char *)pointer - 16, sizeof size);
    return size;
}

// dlsym's object pointer into a function pointer, as POSIX allows and ISO C does not say.
#define FIND_NEXT(function, name)                  \
    do {                                           \
        void *found = dlsym(RTLD_NEXT, name);      \
        memcpy(&(function), &found, sizeof found); \
    } while (0)

static void resolve(void) {
    if (real_malloc != NULL || resolving) {
        return;
    }
    resolving = 1;
    FIND_NEXT(real_calloc, "calloc");
    FIND_NEXT(real_realloc, "realloc");
    FIND_NEXT(real_reallocarray, "reallocarray");
    FIND_NEXT(real_free, "free");
    FIND_NEXT(real_posix_memalign, "posix_memalign");
    FIND_NEXT(real_aligned_alloc, "aligned_alloc");
    FIND_NEXT(real_memalign, "memalign");
    FIND_NEXT(real_valloc, "valloc");
    FIND_NEXT(real_pvalloc, "pvalloc");
    FIND_NEXT(real_sigaction, "sigaction");
    FIND_NEXT(real_set_palette, "set_palette");
    FIND_NEXT(real_malloc, "malloc");
    resolving = 0;
}

static uint64_t number_from(const char *text) {
    uint64_t n = 0;
    for (; text != NULL && *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + (uint64_t)(*text - '0');
    }
    return n;
}

// The counters' file holds what was counted before it was mapped, and goes on from there.
static void map_counters(const char *path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    if (ftruncate(fd, (off_t)sizeof local_counters) == 0) {
        void *shared = mmap(NULL, sizeof local_counters, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared != MAP_FAILED) {
            memcpy(shared, local_counters, sizeof local_counters);
            counters = shared;
        }
    }
    close(fd);
}

static const char *failure_record_path;
static void write_failure(uint64_t n);

extern char **environ;

// Allocations can come before the environment is there to read (a sanitizer's runtime starting
// up, say): those are counted, and the settings read at the first allocation after it is.
static void configure(void) {
    if (environ == NULL || __atomic_exchange_n(&configured, 1, __ATOMIC_ACQ_REL)) {
        return;
    }
    fail_at = number_from(getenv("PALCYCLE_FAIL_ALLOCATION"));
    const char *mode = getenv("PALCYCLE_FAIL_MODE");
    fail_from_then_on = mode != NULL && strcmp(mode, "from") == 0;
    const char *failure_record = getenv("PALCYCLE_FAILURE_RECORD");
    if (failure_record != NULL && *failure_record != '\0') {
        failure_record_path = failure_record;
    }
    const char *counts = getenv("PALCYCLE_ALLOCATION_COUNTS");
    if (counts != NULL && *counts != '\0') {
        map_counters(counts);
    }
}

static uint64_t add(enum counter which, uint64_t amount) {
    return __atomic_add_fetch(&counters[which], amount, __ATOMIC_RELAXED);
}

// Counts one allocation, and says whether it is to fail.
static int this_one_fails(void) {
    if (inside_injector) {
        return 0;
    }
    configure();
    const uint64_t n = add(allocations, 1);
    if (fail_at == 0 || n < fail_at || (n > fail_at && !fail_from_then_on)) {
        return 0;
    }
    if (add(failures, 1) == 1) {
        __atomic_store_n(&counters[palettes_at_failure],
                         __atomic_load_n(&counters[palettes], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
        if (failure_record_path != NULL) {
            inside_injector = 1;
            write_failure(n);
            inside_injector = 0;
        }
    }
    errno = ENOMEM;
    return 1;
}

EXPORTED void *malloc(size_t size) {
    resolve();
    if (real_malloc == NULL) {
        return bootstrap_allocation(size);
    }
    return this_one_fails() ? NULL : real_malloc(size);
}

EXPORTED void *calloc(size_t count, size_t size) {
    resolve();
    if (real_calloc == NULL) {
        // Static storage starts zeroed.
        return size != 0 && count > SIZE_MAX / size ? NULL : bootstrap_allocation(count * size);
    }
    return this_one_fails() ? NULL : real_calloc(count, size);
}

EXPORTED void free(void *pointer) {
    if (pointer == NULL || from_bootstrap(pointer)) {
        return;
    }
    resolve();
    if (real_free != NULL) {
        real_free(pointer);
    }
}

static void *moved_out_of_bootstrap(void *pointer, size_t size) {
    void *moved = real_malloc(size);
    if (moved != NULL) {
        const size_t old = bootstrap_size(pointer);
        memcpy(moved, pointer, old < size ? old : size);
    }
    return moved;
}

EXPORTED void *realloc(void *pointer, size_t size) {
    resolve();
    if (real_realloc == NULL) {
        void *grown = bootstrap_allocation(size);
        if (grown != NULL && pointer != NULL) {
            const size_t old = bootstrap_size(pointer);
            memcpy(grown, pointer, old < size ? old : size);
        }
        return grown;
    }
    // A zero size frees: not an allocation.
    if (size == 0 && pointer != NULL) {
        return from_bootstrap(pointer) ? NULL : real_realloc(pointer, 0);
    }
    if (this_one_fails()) {
        return NULL;
    }
    return from_bootstrap(pointer) ? moved_out_of_bootstrap(pointer, size)
                                   : real_realloc(pointer, size);
}

EXPORTED void *reallocarray(void *pointer, size_t count, size_t size) {
    resolve();
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    if (from_bootstrap(pointer) || real_reallocarray == NULL) {
        return realloc(pointer, count * size);
    }
    if (count * size == 0 && pointer != NULL) {
        return real_reallocarray(pointer, count, size);
    }
    return this_one_fails() ? NULL : real_reallocarray(pointer, count, size);
}

EXPORTED int posix_memalign(void **out, size_t alignment, size_t size) {
    resolve();
    return this_one_fails() ? ENOMEM : real_posix_memalign(out, alignment, size);
}

EXPORTED void *aligned_alloc(size_t alignment, size_t size) {
    resolve();
    return this_one_fails() ? NULL : real_aligned_alloc(alignment, size);
}

EXPORTED void *memalign(size_t alignment, size_t size) {
    resolve();
    return this_one_fails() ? NULL : real_memalign(alignment, size);
}

EXPORTED void *valloc(size_t size) {
    resolve();
    return this_one_fails() ? NULL : real_valloc(size);
}

EXPORTED void *pvalloc(size_t size) {
    resolve();
    return this_one_fails() ? NULL : real_pvalloc(size);
}

// The demo loads the palette once a frame: counting the loads tells the test how far it got.
EXPORTED void set_palette(const void *palette) {
    resolve();
    add(palettes, 1);
    if (real_set_palette != NULL) {
        real_set_palette(palette);
    }
}

// ---- Where a crash happened ----------------------------------------------------------------

static const int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
#define CRASH_SIGNAL_COUNT (sizeof crash_signals / sizeof crash_signals[0])

static const char *record_path;
static int recorded;
// What the program asked for each crash signal, given back to it once the crash is written
// down: the recorder stays in front until then.
static struct sigaction program_action[CRASH_SIGNAL_COUNT];
static _Alignas(16) unsigned char recorder_stack[64 * 1024];

static int crash_index(int signal_number) {
    for (size_t i = 0; i < CRASH_SIGNAL_COUNT; ++i) {
        if (crash_signals[i] == signal_number) {
            return (int)i;
        }
    }
    return -1;
}

struct line {
    char text[512];
    size_t length;
};

static void put_text(struct line *l, const char *text) {
    for (; text != NULL && *text != '\0' && l->length < sizeof l->text - 1; ++text) {
        l->text[l->length++] = *text;
    }
}

static void put_hex(struct line *l, uintptr_t value) {
    char digits[2 * sizeof value + 3];
    size_t n = sizeof digits;
    do {
        digits[--n] = "0123456789abcdef"[value & 15u];
        value >>= 4;
    } while (value != 0);
    digits[--n] = 'x';
    digits[--n] = '0';
    for (; n < sizeof digits && l->length < sizeof l->text - 1; ++n) {
        l->text[l->length++] = digits[n];
    }
}

static void put_decimal(struct line *l, long value) {
    char digits[24];
    size_t n = sizeof digits;
    const int negative = value < 0;
    unsigned long magnitude = negative ? 0ul - (unsigned long)value : (unsigned long)value;
    do {
        digits[--n] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        digits[--n] = '-';
    }
    for (; n < sizeof digits && l->length < sizeof l->text - 1; ++n) {
        l->text[l->length++] = digits[n];
    }
}

static void write_line(int fd, struct line *l) {
    l->text[l->length++] = '\n';
    const char *p = l->text;
    size_t left = l->length;
    while (left > 0) {
        const ssize_t written = write(fd, p, left);
        if (written <= 0) {
            return;
        }
        p += written;
        left -= (size_t)written;
    }
}

// The program itself, told apart from the shared objects in it by its load address.
static uintptr_t program_base;

static int in_program(uintptr_t address) {
    Dl_info info;
    return dladdr((void *)address, &info) != 0 && (uintptr_t)info.dli_fbase == program_base;
}

static uintptr_t injector_base;

static int in_injector(uintptr_t address) {
    Dl_info info;
    return dladdr((void *)address, &info) != 0 && (uintptr_t)info.dli_fbase == injector_base;
}

// One frame: `lookup` is the address inside the instruction (a return address less one).
static void write_frame(int fd, const char *label, uintptr_t lookup) {
    struct line l = {.length = 0};
    put_text(&l, label);
    Dl_info info;
    if (dladdr((void *)lookup, &info) != 0 && info.dli_fname != NULL) {
        put_text(&l, info.dli_fname);
        put_text(&l, "\t");
        put_hex(&l, lookup - (uintptr_t)info.dli_fbase);
        put_text(&l, "\t");
        put_text(&l, info.dli_sname != NULL ? info.dli_sname : "?");
    } else {
        put_text(&l, "?\t");
        put_hex(&l, lookup);
        put_text(&l, "\t?");
    }
    write_line(fd, &l);
}

static int32_t displacement_at(uintptr_t address) {
    int32_t d;
    memcpy(&d, (const void *)address, sizeof d);
    return d;
}

// The function that the call instruction ending at `return_address` in the program went to:
// straight through the global offset table ("call *slot(%rip)"), or by way of a PLT stub
// ("call stub", the stub being "jmp *slot(%rip)", after an endbr64 and a bnd prefix where the
// program has them). 0 when the instruction is neither.
static uintptr_t library_function_called(uintptr_t return_address) {
    const unsigned char *code = (const unsigned char *)return_address;
    uintptr_t slot = 0;
    if (code[-6] == 0xff && code[-5] == 0x15) {
        slot = return_address + (uintptr_t)(intptr_t)displacement_at(return_address - 4);
    } else if (code[-5] == 0xe8) {
        uintptr_t stub = return_address + (uintptr_t)(intptr_t)displacement_at(return_address - 4);
        const unsigned char *s = (const unsigned char *)stub;
        if (s[0] == 0xf3 && s[1] == 0x0f && s[2] == 0x1e && s[3] == 0xfa) {
            stub += 4;
            s += 4;
        }
        if (s[0] == 0xf2) {
            stub += 1;
            s += 1;
        }
        if (s[0] != 0xff || s[1] != 0x25) {
            return 0;
        }
        slot = stub + 6 + (uintptr_t)(intptr_t)displacement_at(stub + 2);
    } else {
        return 0;
    }
    uintptr_t function;
    memcpy(&function, (const void *)slot, sizeof function);
    return function;
}

// Writes the stack from the frame at `pc` outwards, `frames` being backtrace()'s, holding the
// writer's own frames first. Then, where every frame up to the first of the program is in a
// shared object, the line "entry<TAB>object<TAB>0<TAB>function": the library function the
// program called and that had not returned.
// With `pc` 0, the stack is the injector's caller's: its own frames are left out.
static void write_stack(int fd, uintptr_t pc, void *const *frames, int count) {
    int first = 0;
    int inside_libraries = 1;
    if (pc != 0) {
        while (first < count && (uintptr_t)frames[first] != pc) {
            ++first;
        }
        first = first == count ? 0 : first + 1;
        write_frame(fd, "", pc);
        inside_libraries = !in_program(pc);
    } else {
        while (first < count && in_injector((uintptr_t)frames[first])) {
            ++first;
        }
    }
    for (int i = first; i < count; ++i) {
        const uintptr_t return_address = (uintptr_t)frames[i];
        write_frame(fd, "", return_address - 1);
        if (inside_libraries && in_program(return_address - 1)) {
            inside_libraries = 0;
            const uintptr_t called = library_function_called(return_address);
            if (called != 0) {
                write_frame(fd, "entry\t", called);
            }
        }
    }
}

static void write_crash(int signal_number, const siginfo_t *info, const ucontext_t *context) {
    const int fd = open(record_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    struct line heading = {.length = 0};
    put_text(&heading, "signal ");
    put_decimal(&heading, signal_number);
    put_text(&heading, " code ");
    put_decimal(&heading, info->si_code);
    put_text(&heading, " address ");
    put_hex(&heading, (uintptr_t)info->si_addr);
    write_line(fd, &heading);
    void *frames[128];
    const int count = backtrace(frames, 128);
    write_stack(fd, (uintptr_t)context->uc_mcontext.gregs[REG_RIP], frames, count);
    close(fd);
}

static void write_failure(uint64_t n) {
    const int fd = open(failure_record_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    struct line heading = {.length = 0};
    put_text(&heading, "allocation ");
    put_decimal(&heading, (long)n);
    write_line(fd, &heading);
    void *frames[128];
    const int count = backtrace(frames, 128);
    write_stack(fd, 0, frames, count);
    close(fd);
}

static void on_crash(int signal_number, siginfo_t *info, void *context) {
    const int saved_errno = errno;
    inside_injector = 1;
    if (!__atomic_exchange_n(&recorded, 1, __ATOMIC_ACQ_REL)) {
        write_crash(signal_number, info, context);
    }
    // From here the program handles the signal as it would have alone: a fault happens again
    // when its instruction is run again, and a signal sent is sent again.
    const int index = crash_index(signal_number);
    struct sigaction theirs = program_action[index];
    if (theirs.sa_handler == SIG_IGN) {
        theirs.sa_handler = SIG_DFL;
    }
    real_sigaction(signal_number, &theirs, NULL);
    if (info->si_code <= 0) {
        raise(signal_number);
    }
    inside_injector = 0;
    errno = saved_errno;
}

EXPORTED int sigaction(int signal_number, const struct sigaction *action, struct sigaction *old) {
    resolve();
    const int index = record_path != NULL ? crash_index(signal_number) : -1;
    if (index < 0 || recorded) {
        return real_sigaction(signal_number, action, old);
    }
    if (old != NULL) {
        *old = program_action[index];
    }
    if (action != NULL) {
        program_action[index] = *action;
    }
    return 0;
}

// signal() goes to the C library's own sigaction, past the one above.
EXPORTED sighandler_t signal(int signal_number, sighandler_t handler) {
    struct sigaction action;
    struct sigaction old;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    if (sigaction(signal_number, &action, &old) != 0) {
        return SIG_ERR;
    }
    return old.sa_handler;
}

// What the records need, found while it is safe to look.
static void prepare_records(void) {
    Dl_info info;
    if (dladdr((void *)getauxval(AT_PHDR), &info) != 0) {
        program_base = (uintptr_t)info.dli_fbase;
    }
    if (dladdr(&program_base, &info) != 0) {
        injector_base = (uintptr_t)info.dli_fbase;
    }
    // backtrace() loads its unwinder on first use, which allocates: not inside a crash.
    void *warm_up[4];
    (void)backtrace(warm_up, 4);
}

static void install_recorder(void) {
    const char *path = getenv("PALCYCLE_FAULT_RECORD");
    if (path == NULL || *path == '\0') {
        return;
    }
    const stack_t stack = {.ss_sp = recorder_stack, .ss_size = sizeof recorder_stack};
    sigaltstack(&stack, NULL);
    struct sigaction recorder;
    memset(&recorder, 0, sizeof recorder);
    recorder.sa_sigaction = on_crash;
    recorder.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&recorder.sa_mask);
    for (size_t i = 0; i < CRASH_SIGNAL_COUNT; ++i) {
        real_sigaction(crash_signals[i], &recorder, &program_action[i]);
    }
    record_path = path;
}

__attribute__((constructor)) static void start(void) {
    inside_injector = 1;
    resolve();
    configure();
    prepare_records();
    install_recorder();
    inside_injector = 0;
}
