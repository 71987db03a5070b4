// Preloaded into the real client by idlecpu.sh. Optionally presses "立即激活" with a phone number,
// waits for the page to settle, then measures the processor time the whole process uses while
// the customer only looks at the page, prints it and quits.
//   IDLE_DRIVER_PHONE    the number to type; without it the client stays on the Activation page
//   IDLE_DRIVER_SECONDS  how long to measure (default 60)
//   IDLE_DRIVER_RSS      when set, also prints the resident memory once a minute
#include "driverkit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace driverkit;

const int settleMs = 5000;

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

void measure(QMainWindow *window, const char *page)
{
    QTimer::singleShot(settleMs, window, [window, page] {
        int seconds = qEnvironmentVariableIntValue("IDLE_DRIVER_SECONDS");
        if (seconds <= 0)
            seconds = 60;
        const double startCpu = cpuSeconds();
        if (qEnvironmentVariableIsSet("IDLE_DRIVER_RSS")) {
            auto *minute = new QTimer(window);
            auto *minutes = new int(0);
            const auto print = [minutes] {
                std::printf("RSS minute=%d kib=%ld\n", (*minutes)++, residentKiB());
                std::fflush(stdout);
            };
            print();
            QObject::connect(minute, &QTimer::timeout, print);
            minute->start(60000);
        }
        auto *wall = new QElapsedTimer;
        wall->start();
        QTimer::singleShot(seconds * 1000, window, [window, page, startCpu, wall] {
            const double cpu = cpuSeconds() - startCpu;
            const double elapsed = double(wall->elapsed()) / 1000.0;
            delete wall;
            std::printf("IDLE page=%s seconds=%.1f cpu=%.3f percent=%.2f\n", page, elapsed, cpu, 100.0 * cpu / elapsed);
            std::fflush(stdout);
            // Quit rather than close: on the pay page a close brings the coupon offers.
            QCoreApplication::exit(0);
        });
    });
}

void drive()
{
    watch(50, nullptr, [](QMainWindow *window) {
        const QString phone = qEnvironmentVariable("IDLE_DRIVER_PHONE");
        if (phone.isEmpty()) {
            measure(window, "activation");
            return Next::Stop;
        }
        // Pressed on every look until the pay page shows; the button is disabled while the lookup runs.
        if (const ActivationForm form = activationForm(window); form.ready()) {
            form.press(phone);
            return Next::Again;
        }
        if (visiblePage(window, QStringLiteral("PayPage"))) {
            measure(window, "pay");
            return Next::Stop;
        }
        return Next::Again;
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(drive)
