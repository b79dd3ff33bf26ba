// quorvel-pty: a pseudo-terminal per program for a shared port, so that programs that open a
// tty device (terminal programs, loggers, daemons) use a port that the Quorvel server has open.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "pty/link.h"
#include "pty/options.h"
#include "wire/version.h"

namespace {

// The defaults named here (9600, frames, follow, 0600) are plain text, so a change of a default
// elsewhere needs a change here too.
const char kHelp[] =
    "Usage: quorvel-pty PORT --link PATH [--link PATH]... [OPTION]...\n"
    "       quorvel-pty --services [--config FILE]\n"
    "Makes a pseudo-terminal for each PATH, a symbolic link to it, that programs open as they\n"
    "would open PORT itself (picocom -b 9600 PATH, a logger, ser2net), while other clients of\n"
    "the running Quorvel server use PORT too. Each link has a client handle of its own: what\n"
    "the device sends reaches every program that has a link open, what a program writes goes\n"
    "to the device.\n"
    "\n"
    "  --link PATH             make PATH a link to a pseudo-terminal; may repeat (it replaces\n"
    "                          only a link it made or one that points nowhere)\n"
    "  --baud N                the rate to connect at (default 9600), one of 110, 300, 600,\n"
    "                          1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600,\n"
    "                          115200, 128000 and 256000\n"
    "  --framing MODE          frames, lines or bytes: how the port cuts what the device sends\n"
    "                          (default frames); the programs get the device's bytes either way\n"
    "  --rate-changes WHAT     follow (default): a program that sets another rate on its\n"
    "                          terminal sets it for the port and all its clients; refuse: its\n"
    "                          terminal is set back to the port's rate\n"
    "  --mode MODE             permissions of the terminal devices, in octal (default 0600)\n"
    "  --group NAME            group of the terminal devices (these two also with --services)\n"
    "  --services              run the [[pty]] links of the configuration file; SIGUSR1\n"
    "                          reads it again\n"
    "  --config FILE           the configuration file of --services\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "When the device goes away, or the server stops, the programs holding a link see a hang-up,\n"
    "as with an unplugged adapter; the link stays and points to a new, silent terminal, and the\n"
    "link goes on when the device or the server is back. Stops on q, SIGTERM, SIGINT and\n"
    "SIGHUP, removing its links.\n";

// Wakes the main loop: a link has stopped for good.
platform::Handle attention = nullptr;

// The framing's numeric value picks its name, so kFramingNames must keep the order of the enum.
std::string Describe(const pty::LinkSettings& settings, const std::string& device) {
    return "-> " + device + " for " + settings.port + " at " + std::to_string(settings.baud) +
           " bps, " + kFramingNames[static_cast<uint32_t>(settings.framing)] + " mode" +
           (settings.rateChanges == pty::RateChanges::Refuse ? ", rate changes refused" : "");
}

// The running links.
class Links {
  public:
    // Starts the links of `wanted` not running yet and stops those that are not among them (a
    // changed link is one of each); those unchanged go on untouched. The links that cannot be
    // made are said; false when one could not.
    bool Apply(const std::vector<pty::LinkSettings>& wanted) {
        // Stops come before starts: erase destroys the Link, which removes its symbolic link, so a
        // changed entry with the same path finds that path free when it is started below.
        for (auto it = running.begin(); it != running.end();) {
            // One that stopped for good starts again: the file may have changed what it refused.
            bool kept = false;
            for (const pty::LinkSettings& settings : wanted)
                kept = kept || settings == (*it)->Settings();
            kept = kept && !(*it)->Failed();
            if (kept) {
                ++it;
                continue;
            }
            // Copied, since Settings() returns a reference into the Link that the next line
            // destroys.
            const std::string path = (*it)->Settings().path;
            it = running.erase(it);
            std::printf("%s: stopped\n", path.c_str());
        }
        bool good = true;
        for (const pty::LinkSettings& settings : wanted) {
            bool present = false;
            // This also sees links started earlier in this loop, so two equal entries in `wanted`
            // give one link.
            for (const auto& link : running) present = present || link->Settings() == settings;
            if (present) continue;
            std::string error;
            // The callback runs on the link's device thread, so it only sets the event; the main
            // thread then looks at the links itself. `running` is thus touched by the main thread
            // alone and needs no lock.
            std::unique_ptr<pty::Link> link = pty::Link::Start(
                settings, [] { platform::SetEvent(attention); }, error);
            if (!link) {
                const std::string where =
                    settings.line != 0
                        ? "the [[pty]] at line " + std::to_string(settings.line) + ": "
                        : "";
                std::fprintf(stderr, "quorvel-pty: %s%s\n", where.c_str(), error.c_str());
                good = false;
                // One entry that cannot be made does not keep the later ones from starting; the
                // caller decides what the false result means.
                continue;
            }
            std::printf("%s %s\n", settings.path.c_str(),
                        Describe(settings, link->Device()).c_str());
            running.push_back(std::move(link));
        }
        return good;
    }

    // A failed link stays in `running`, and so keeps this true, until Apply or StopAll drops it.
    bool AnyFailed() const {
        for (const auto& link : running) {
            if (link->Failed()) return true;
        }
        return false;
    }

    // Destroying each Link stops its threads and removes its symbolic link, so callers print
    // "Stopped." only after that is done.
    void StopAll() { running.clear(); }

  private:
    // Held by pointer because a Link has threads working on it and cannot move when the vector
    // grows.
    std::vector<std::unique_ptr<pty::Link>> running;
};

// Reads all the waiting keys rather than stopping at the first q, so "xq" typed between two looks
// still quits and leaves nothing behind.
bool QuitKey() {
    bool quit = false;
    while (platform::KeyWaiting()) {
        const int key = platform::ReadKey();
        quit = quit || key == 'q' || key == 'Q';
    }
    return quit;
}

// What ends the main loop's wait.
enum class Work { Stop, Reload, LinkFailed };

// Waits for q, a request to stop, a link that failed or SIGUSR1 (which signals the console's
// event too).
Work WaitForWork() {
    const platform::Handle console = platform::ConsoleEvent();
    for (;;) {
        // Looked at before each wait, so a request that came while the caller was busy is acted on
        // at once. Stop is tested before reload: with both pending, the file is not read again.
        if (QuitKey() || platform::StopRequested()) return Work::Stop;
        if (platform::TakeReloadRequest()) return Work::Reload;
        uint32_t woken = platform::kWaitTimeout;
        // The timeout of 100 ms bounds how long a key or a signal goes unseen here; a timeout just
        // goes round the loop to the checks at the top.
        if (console == nullptr) {
            // Keys cannot be waited for: look now and then.
            woken = platform::WaitForOne(attention, 100);
        } else {
            // `attention` stands first in the set, and only kWaitSignalled itself is taken below
            // as a failed link. Any other result, such as the console's, goes back to the checks
            // at the top. Keep this order if a handle is added.
            const platform::Handle set[] = {attention, console};
            woken = platform::WaitForAny(2, set, platform::kInfinite);
        }
        if (woken == platform::kWaitSignalled) {
            // Reset before the caller looks at the links, so that a failure coming later sets the
            // event again. Several failures may fold into one wake, which is why callers ask about
            // all links and not about a particular one.
            platform::ResetEvent(attention);
            return Work::LinkFailed;
        }
    }
}

int RunCommandLine(const pty::Options& options) {
    Links links;
    // All or nothing, unlike with --services: if one of two links cannot be made, the one that
    // started is stopped as `links` goes out of scope, and the exit status is 1.
    if (!links.Apply(options.links)) return 1;
    std::printf("Press q to stop.\n");
    int status = 0;
    // SIGUSR1 reads no file here: it changes nothing.
    for (Work work = WaitForWork(); work != Work::Stop; work = WaitForWork()) {
        // The server refuses the links' settings (they are all alike): nothing to wait for.
        if (links.AnyFailed()) {
            // Leaves by the same StopAll as a normal stop, but with status 1, so that whatever
            // started the program can tell the two apart.
            status = 1;
            break;
        }
    }
    links.StopAll();
    std::printf("Stopped.\n");
    return status;
}

// The [[pty]] entries of the configuration file as links (the loader has put in the port's
// pins where an entry gives none).
std::vector<pty::LinkSettings> LinksOf(const config::Config& configuration,
                                       const pty::Options& options) {
    std::vector<pty::LinkSettings> wanted;
    for (const config::PtyLink& entry : configuration.pty) {
        pty::LinkSettings settings;
        // Mode and group come from the command line for all entries alike, so a reload cannot
        // change them.
        settings.mode = options.mode;
        settings.group = options.group;
        settings.port = entry.port;
        settings.path = entry.link;
        // `settings` is new for each entry, so the fallback is the default of LinkSettings and not
        // the rate of the entry before.
        settings.baud = entry.baud.value_or(settings.baud);
        settings.framing = entry.framing.value_or(settings.framing);
        settings.rateChanges = entry.rateChanges == config::RateChanges::Refuse
                                   ? pty::RateChanges::Refuse
                                   : pty::RateChanges::Follow;
        // Lets Apply name the entry's place in the file when its link cannot be made.
        settings.line = entry.line;
        wanted.push_back(settings);
    }
    return wanted;
}

// Only 1 takes the singular: 0 gives "0 links", 1 gives "1 link".
std::string Count(size_t count) {
    return std::to_string(count) + (count == 1 ? " link" : " links");
}

int RunServices(const pty::Options& options) {
    // Looked up once: reloads read this same path again, even if another file would be found by
    // then.
    const std::string path = config::FindFile(options.configPath);
    if (path.empty()) {
        std::printf(
            "No configuration file found, so no [[pty]] links to run (see quorvel.toml(5) "
            "for where the file goes).\n");
        return 0;
    }
    config::LoadResult loaded = config::Load(path);
    // A file that cannot be loaded ends the program with 2 at the start, whereas having no file or
    // no entries is a normal end with 0.
    if (!loaded.config) {
        std::fprintf(stderr, "%s\n", loaded.error.c_str());
        return 2;
    }
    std::vector<pty::LinkSettings> wanted = LinksOf(*loaded.config, options);
    if (wanted.empty()) {
        std::printf("%s declares no [[pty]] links: nothing to run.\n", path.c_str());
        return 0;
    }
    Links links;
    // The result is left unused on purpose of the loop below: a link that could not be made has
    // been reported, the others run, and the next reload tries it again.
    links.Apply(wanted);
    std::printf("Running %s of %s. Press q to stop; SIGUSR1 reads the file again.\n",
                Count(wanted.size()).c_str(), path.c_str());
    for (Work work = WaitForWork(); work != Work::Stop; work = WaitForWork()) {
        // The failed link stays in `running`, stopped, until a reload, when Apply drops it and
        // starts it anew if the file still has it.
        if (work != Work::Reload) continue;  // a link that failed has said why
        loaded = config::Load(path);
        if (!loaded.config) {
            std::fprintf(stderr, "%s\n", loaded.error.c_str());
            std::printf("The file is wrong: the links running are kept as they were.\n");
            // Skips Apply, so `wanted` and the running links keep the state of the last good file.
            continue;
        }
        // May be empty here, unlike at the start: Apply then stops all the links and the program
        // waits on for another reload.
        wanted = LinksOf(*loaded.config, options);
        links.Apply(wanted);
        // Counts the file's entries, not the running links: with three entries of which one cannot
        // be made, it still says "3 links".
        std::printf("Reloaded %s: %s.\n", path.c_str(), Count(wanted.size()).c_str());
    }
    links.StopAll();
    std::printf("Stopped.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::UnbufferedOutput();
    pty::Options options;
    const std::string error =
        pty::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    // Help and version are answered before the error is looked at, and before any event or signal
    // handling is set up.
    if (options.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quorvel-pty " QUORVEL_VERSION "\n");
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "quorvel-pty: %s (see \"quorvel-pty --help\")\n", error.c_str());
        return 2;
    }
    // Must exist before the first link starts, as a link's device thread may set it at any time
    // from then on.
    attention = platform::CreateEventObject(nullptr);
    if (attention == nullptr) {
        std::fprintf(stderr, "quorvel-pty: cannot make an event\n");
        return 1;
    }
    // Set up before any link is made, so that a stop signal ends the wait in WaitForWork and the
    // links are removed on the way out.
    platform::CatchStopSignals();
    // Needed without --services too: the default action of SIGUSR1 would end the process.
    platform::CatchReloadSignal();
    return options.services ? RunServices(options) : RunCommandLine(options);
}
