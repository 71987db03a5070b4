// Times programs from their start to their first window being mapped, and reads their peak
// resident memory. The programs run one after the other, alternating, on the X server named by
// DISPLAY; the clock stops on the X server's MapNotify for a top-level window whose _NET_WM_PID is
// the started process, received by waiting on the X connection (no polling of window state).
//
// Usage: startupclock [--rounds N] [--warmup N] [--settle-ms MS] [--timeout-ms MS] [--baseline NAME]...
//                     NAME=COMMAND [NAME=COMMAND ...]
//   COMMAND is run by /bin/sh -c "exec COMMAND", so its process is the one measured.
// Each run prints "RUN name=... round=... map_ms=... peak_rss_kib=... window=WxH"; the end prints
// per program the median, minimum and maximum of both, and its ratios of medians to each baseline
// (by default the last program named).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Program
{
    std::string name;
    std::string command;
    std::vector<double> mapMs;
    std::vector<long> peakRssKib;
};

struct Run
{
    bool mapped = false;
    double mapMs = 0;
    long peakRssKib = 0;
    int width = 0;
    int height = 0;
};

double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

long windowPid(Display *display, Window window, Atom pidAtom)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success
        && data && format == 32 && count == 1)
        pid = long(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

// A window may be gone by the time its properties are read; that is no error of ours.
int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

Run runOnce(Display *display, const std::string &command, int settleMs, int timeoutMs)
{
    Run run;
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // Drain what earlier runs left, so only this run's maps count.
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent stale;
        XNextEvent(display, &stale);
    }

    const double start = nowMs();
    const pid_t child = fork();
    if (child == 0) {
        const std::string line = "exec " + command;
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (child < 0) {
        std::perror("fork");
        return run;
    }

    const int fd = ConnectionNumber(display);
    double deadline = start + timeoutMs;
    while (!run.mapped) {
        while (!run.mapped && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.event != root)
                continue;
            const double at = nowMs();
            if (windowPid(display, event.xmap.window, pidAtom) != long(child))
                continue;
            run.mapped = true;
            run.mapMs = at - start;
            XWindowAttributes attributes {};
            if (XGetWindowAttributes(display, event.xmap.window, &attributes)) {
                run.width = attributes.width;
                run.height = attributes.height;
            }
        }
        if (run.mapped)
            break;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "startupclock: '%s' ended before mapping a window\n", command.c_str());
            return run;
        }
        const int left = int(deadline - nowMs());
        if (left <= 0) {
            std::fprintf(stderr, "startupclock: '%s' mapped no window within %d ms\n", command.c_str(), timeoutMs);
            break;
        }
        pollfd watched {fd, POLLIN, 0};
        // Bounded so that a program ending before it maps is noticed.
        poll(&watched, 1, std::min(left, 50));
    }

    // Let start-up finish what it does after the window shows, then end the program; its peak
    // resident memory comes with its exit status.
    if (run.mapped && settleMs > 0)
        usleep(useconds_t(settleMs) * 1000);
    kill(child, SIGTERM);
    int status = 0;
    rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.peakRssKib = usage.ru_maxrss;
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: startupclock [--rounds N] [--warmup N] [--settle-ms MS] [--timeout-ms MS] [--baseline NAME]... "
                 "NAME=COMMAND...\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    int rounds = 20;
    int warmup = 2;
    int settleMs = 1000;
    int timeoutMs = 20000;
    std::vector<std::string> baselines;
    std::vector<Program> programs;
    const std::map<std::string, int *> numbers {
        {"--rounds", &rounds}, {"--warmup", &warmup}, {"--settle-ms", &settleMs}, {"--timeout-ms", &timeoutMs}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto number = numbers.find(arg);
        if (number != numbers.end() || arg == "--baseline") {
            if (i + 1 >= argc)
                return usage();
            const char *value = argv[++i];
            if (number != numbers.end())
                *number->second = std::atoi(value);
            else
                baselines.push_back(value);
            continue;
        }
        const size_t equals = arg.find('=');
        if (equals == std::string::npos || equals == 0)
            return usage();
        programs.push_back({arg.substr(0, equals), arg.substr(equals + 1), {}, {}});
    }
    if (programs.empty() || rounds < 1)
        return usage();

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startupclock: no X display (DISPLAY=%s)\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    XSetErrorHandler(ignoreXErrors);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    bool failed = false;
    for (int round = -warmup; round < rounds; ++round) {
        for (Program &program : programs) {
            const Run run = runOnce(display, program.command, settleMs, timeoutMs);
            if (!run.mapped) {
                failed = true;
                continue;
            }
            if (round < 0)
                continue;
            program.mapMs.push_back(run.mapMs);
            program.peakRssKib.push_back(run.peakRssKib);
            std::printf("RUN name=%s round=%d map_ms=%.1f peak_rss_kib=%ld window=%dx%d\n", program.name.c_str(),
                        round, run.mapMs, run.peakRssKib, run.width, run.height);
            std::fflush(stdout);
        }
    }

    if (baselines.empty())
        baselines.push_back(programs.back().name);
    auto medianKib = [](const Program &program) {
        return median(std::vector<double>(program.peakRssKib.begin(), program.peakRssKib.end()));
    };
    for (const Program &program : programs) {
        if (program.mapMs.empty())
            continue;
        const double ms = median(program.mapMs);
        const double kib = medianKib(program);
        std::printf("SUMMARY name=%s runs=%zu map_ms_median=%.1f map_ms_min=%.1f map_ms_max=%.1f "
                    "peak_rss_kib_median=%.0f peak_rss_kib_min=%ld peak_rss_kib_max=%ld",
                    program.name.c_str(), program.mapMs.size(), ms,
                    *std::min_element(program.mapMs.begin(), program.mapMs.end()),
                    *std::max_element(program.mapMs.begin(), program.mapMs.end()), kib,
                    *std::min_element(program.peakRssKib.begin(), program.peakRssKib.end()),
                    *std::max_element(program.peakRssKib.begin(), program.peakRssKib.end()));
        for (const std::string &name : baselines) {
            const auto base = std::find_if(programs.begin(), programs.end(),
                                           [&name](const Program &p) { return p.name == name; });
            if (base == programs.end() || base->mapMs.empty())
                continue;
            std::printf(" time_ratio_to_%s=%.2f memory_ratio_to_%s=%.2f", name.c_str(), ms / median(base->mapMs),
                        name.c_str(), kib / medianKib(*base));
        }
        std::printf("\n");
    }
    XCloseDisplay(display);
    return failed ? 1 : 0;
}
