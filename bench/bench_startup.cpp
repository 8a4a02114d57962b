// Start-up of the window: from the moment the process is started to the
// window's first paint, resident memory after start-up, and memory and CPU
// while the window stays connected to the simulator (network link, real
// timings). The launcher starts this same program as a child per trial
// (QT_QPA_PLATFORM=offscreen unless a platform is set) and prints
// tab-separated rows for scripts/bench.
#include "PaintProbe.h"
#include "Stats.h"

#include "app/AppHooks.h"
#include "app/SwitcherApp.h"
#include "app/SwitcherDlg.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/reliability/ProcStats.h"

#include <QAbstractButton>
#include <QDialog>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kAddress = "127.78.0.1";

// Holds what Launch parses from the child's report line. paintMs and cpuPerMin are computed by the
// launcher, not sent by the child.
struct ChildReport {
    double paintMs = 0;   // from the launcher's start to the first paint
    long rssStartKb = 0;  // right after the first paint
    long rssEndKb = 0;    // at the end of the connected time
    long rssMaxKb = 0;    // largest sample while connected
    double cpuPerMin = 0; // the program's threads while connected
    bool connected = false;
};

// The child: the program itself, with a probe at its window.
int RunChild(int reportFd, double connectedSeconds) {
    kxsim::KxDevice device;
    kxsim::TcpServer server(device);
    // Thread ids are taken before the simulator starts, so any thread that appears afterwards is
    // the simulator's. programCpu subtracts those threads' CPU so the figure is the program's own.
    // With no connected time the server is not started and the set stays empty.
    const std::vector<int> before = TaskIds();
    if (connectedSeconds > 0 && !server.Start(kAddress, 0)) {
        std::fprintf(stderr, "bench_startup: simulator: %s\n", server.Error().c_str());
        return 1;
    }
    std::set<int> simulator;
    for (int tid : TaskIds()) {
        bool known = false;
        for (int b : before)
            known = known || b == tid;
        if (!known)
            simulator.insert(tid);
    }
    auto programCpu = [&] {
        double sum = ProcessCpuSeconds();
        for (int tid : simulator)
            sum -= TaskCpuSeconds(tid);
        return sum;
    };

    long long paintedNs = 0;
    long rssStart = 0, rssMax = 0, rssEnd = 0;
    double cpu0 = 0;
    bool connected = false;
    SetModalRunner([&](QDialog& dialog) {
        auto* window = dynamic_cast<CSwitcherDlg*>(&dialog);
        CPaintProbe probe(dialog, [&] {
            rssStart = ResidentKb();
            // In the start-up trials (0 connected seconds), or when the dialog is not the switcher
            // window, the window closes right after its first paint.
            if (connectedSeconds <= 0 || !window) {
                dialog.done(0);
                return;
            }
            // If no button carries IDC_BTN_NET's number as its object name, nothing is clicked and
            // connected stays false, which the launcher rejects.
            if (auto* net = dialog.findChild<QAbstractButton*>(QString::number(IDC_BTN_NET)))
                net->click();
            cpu0 = programCpu();
            // The timer is parented to the dialog and fires each second. It raises rssMax and
            // latches connected once the state has been seen as Connected.
            auto* sample = new QTimer(&dialog);
            QObject::connect(sample, &QTimer::timeout, [&] {
                rssMax = std::max(rssMax, ResidentKb());
                connected = connected || window->Controller().State() == ConnectionState::Connected;
            });
            sample->start(1000);
            QTimer::singleShot(static_cast<int>(connectedSeconds * 1000), &dialog, [&] {
                rssEnd = ResidentKb();
                // The report says connected only if some sample saw Connected and the state is
                // still Connected at the end.
                connected = connected && window->Controller().State() == ConnectionState::Connected;
                dialog.done(0);
            });
        });
        const int result = dialog.exec();
        // PaintedNs is read after exec returns; a value of 0 means no paint, which Launch treats
        // as a failure.
        paintedNs = probe.PaintedNs();
        return result;
    });

    std::string ip = std::string("--ip=") + kAddress;
    std::string program = "kx507";
    char* args[] = {program.data(), ip.data(), nullptr};
    int argc = 2;
    LinkTimings timings; // the program's real values
    timings.net.port = server.Port();
    CSwitcherApp app(timings);
    // InitInstance runs the window through the modal runner above and returns after dialog.done,
    // so the CPU read below covers the whole connected time.
    app.InitInstance(argc, args);
    const double cpu = programCpu() - cpu0;

    char line[256];
    // Six space-separated fields, in the order Launch's sscanf reads them.
    const int n = std::snprintf(line, sizeof line, "%lld %ld %ld %ld %.6f %d\n", paintedNs,
                                rssStart, rssEnd, rssMax, cpu, connected ? 1 : 0);
    if (n <= 0 || write(reportFd, line, static_cast<std::size_t>(n)) != n)
        return 1;
    return 0;
}

bool Launch(const char* self, double connectedSeconds, ChildReport& report) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    // The start time is taken before fork, so paintMs includes fork, exec and program start. The
    // child's paint time is subtracted from it, so both must come from the same monotonic clock.
    const long long startNs = MonotonicNs();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const std::string seconds = std::to_string(connectedSeconds);
        // Re-runs this program with "--child fd seconds", which matches main's four-argument
        // check. If exec fails the child exits with 127, a non-zero status that Launch rejects.
        execl(self, self, "--child", fd.c_str(), seconds.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    // Reads until end of file, which comes when the child exits and its write end closes.
    // Interrupted reads are retried.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long long paintedNs = 0;
    double cpu = 0;
    int connected = 0;
    // A trial fails on an abnormal exit, a non-zero status, fewer than six parsed fields or a zero
    // paint time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lld %ld %ld %ld %lf %d", &paintedNs, &report.rssStartKb,
                    &report.rssEndKb, &report.rssMaxKb, &cpu, &connected) != 6 ||
        paintedNs == 0)
        return false;
    report.paintMs = static_cast<double>(paintedNs - startNs) / 1e6;
    // For example, 0.09 CPU seconds over 60 connected seconds gives 0.09 s/min.
    report.cpuPerMin = connectedSeconds > 0 ? cpu * 60.0 / connectedSeconds : 0;
    report.connected = connected != 0;
    return true;
}

void Row(const char* what, const std::vector<double>& samples, double goal, const char* unit) {
    // Rows in s/min get three decimals and a %g goal, so a goal of 0.15 is not rounded to one
    // decimal.
    const char* format = std::strcmp(unit, "s/min") == 0
                             ? "row\tstartup\twindow\t%s\t%.3f\t%.3f\t%.3f\t%zu\t%g\t-\t%s\n"
                             : "row\tstartup\twindow\t%s\t%.1f\t%.1f\t%.1f\t%zu\t%.1f\t-\t%s\n";
    // Columns are the median, the 10th and 90th percentiles, the sample count, the goal and the
    // unit.
    std::printf(format, what, Median(samples), Quantile(samples, 0.1), Quantile(samples, 0.9),
                samples.size(), goal, unit);
}

} // namespace

int main(int argc, char** argv) {
    // Child mode is checked first, so a child never parses the launcher's options.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(std::atoi(argv[2]), std::atof(argv[3]));

    int trials = 10;
    double connectedSeconds = 60;
    // Options are read in pairs; an unknown flag or a trailing lone argument is skipped.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--trials") == 0)
            trials = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--connected") == 0)
            connectedSeconds = std::atof(argv[i + 1]);
    }
    // The last argument 0 keeps a platform that is already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // When XDG_RUNTIME_DIR is unset it points to a fresh temporary directory. If mkdtemp fails it
    // stays unset.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        char dir[] = "/tmp/kx507-bench-XXXXXX";
        if (mkdtemp(dir))
            setenv("XDG_RUNTIME_DIR", dir, 1);
    }

    std::vector<double> paint, rss;
    for (int i = 0; i < trials; ++i) {
        ChildReport r;
        // Each start-up trial runs with 0 connected seconds, so it closes at the first paint and
        // measures only start-up.
        if (!Launch(argv[0], 0, r)) {
            std::fprintf(stderr, "bench_startup: the window did not start\n");
            return 1;
        }
        paint.push_back(r.paintMs);
        rss.push_back(static_cast<double>(r.rssStartKb) / 1024.0);
    }
    Row("process start to first paint", paint, 300, "ms");
    Row("resident memory after start-up", rss, 60, "MB");

    if (connectedSeconds > 0) {
        ChildReport r;
        // One connected run follows. It fails if the window never reached Connected or had left it
        // by the end.
        if (!Launch(argv[0], connectedSeconds, r) || !r.connected) {
            std::fprintf(stderr, "bench_startup: the window did not stay connected\n");
            return 1;
        }
        const std::string after = "resident memory after " +
                                  std::to_string(static_cast<int>(connectedSeconds)) +
                                  " s connected (net)";
        Row(after.c_str(), {static_cast<double>(r.rssEndKb) / 1024.0}, 60, "MB");
        // The growth row has a goal of 0 MB.
        Row("growth while connected (end - start)",
            {static_cast<double>(r.rssEndKb - r.rssStartKb) / 1024.0}, 0, "MB");
        Row("window process CPU while connected (net)", {r.cpuPerMin}, 0.15, "s/min");
    }
    return 0;
}
