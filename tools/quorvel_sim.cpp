// quorvel-sim: a serial device on a pseudo-terminal, for trying the server and its clients
// without hardware (Linux only).
//
// It makes a raw pseudo-terminal and prints the path of its device end on the first line of
// standard output; the server opens that path as a port. It sends frames given in hex and/or
// generated at a fixed rate (or, instead of generated frames, the lines of a file, NMEA
// sentences or random bytes), answers probe requests when asked to, and logs every chunk of
// bytes that it receives as one line "rx HEX..." on standard output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/hex.h"
#include "tools/sim_streams.h"
#include "wire/version.h"

namespace {

constexpr unsigned char kProbeRequest = 0x01;
constexpr unsigned char kProbeAnswer = 0x3F;
// Bytes kept for the reader at most; generated frames beyond that are dropped (and counted)
// rather than stopping the simulator while nobody reads. Lines, sentences and random bytes are
// not dropped (their stream stays whole): their generation waits meanwhile, and goes on at its
// pace from where it stopped.
constexpr size_t kMaxQueued = 64 * 1024;
constexpr double kDefaultNmeaRate = 1.0;
constexpr int32_t kDefaultRandomBaud = 9600;

const char kHelp[] =
    "Usage: quorvel-sim [OPTIONS]\n"
    "Simulates a serial device on a pseudo-terminal. The first line of output is the path of\n"
    "the device to connect to; after it, each chunk of bytes received is logged as a line\n"
    "\"rx HEX...\".\n"
    "\n"
    "  --link PATH          also make PATH a symbolic link to the device (removed at exit)\n"
    "  --send HEX...        send these frames, one argument per frame (\"030D41\")\n"
    "  --delay S            wait S seconds before sending anything (default 0)\n"
    "  --rate N             send N generated frames per second: LENGTH, TYPE, then a counter\n"
    "                       (most significant byte first) that starts at 0\n"
    "  --type T             type byte of the generated frames, in hex (default 21)\n"
    "  --length L           length of the generated frames, 2 to 255 (default 3)\n"
    "  --count C            stop generating after C frames, lines, sentences or bytes\n"
    "                       (default: no limit; the lines of a file once)\n"
    "  --lines FILE         instead of frames, send the lines of FILE, each with its line end\n"
    "                       as in the file, at --rate lines per second (default: all at once);\n"
    "                       with --count, C lines, from the top again after the last\n"
    "  --nmea               instead of frames, send NMEA-0183 sentences ($GPGGA and $GPRMC by\n"
    "                       turns, checksum and CR LF) at --rate per second (default 1); the\n"
    "                       time field counts them: sentence N is at N seconds after midnight\n"
    "  --random-bytes       instead of frames, send random bytes as fast as a port at --baud\n"
    "                       carries them (10 bits a byte)\n"
    "  --seed S             seed of the random bytes (default 1): splitmix64's outputs from S,\n"
    "                       each as 8 bytes least significant first\n"
    "  --baud N             pace of the random bytes in bits per second (default 9600)\n"
    "  --answer-probe       answer every probe request byte 01 with 3F (requests come alone;\n"
    "                       01 bytes inside longer chunks of data are not answered)\n"
    "  --duration S         end after S seconds (default: run until stopped)\n"
    "  --help               show this text\n"
    "  --version            show the version\n";

volatile sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int) {
    stopRequested = 1;
}

// What the simulator generates besides the frames given with --send.
enum class Stream { Frames, Lines, Nmea, RandomBytes };

struct Options {
    Stream stream = Stream::Frames;
    std::string link;
    std::vector<std::vector<unsigned char>> frames;
    double delay = 0.0;
    double rate = 0.0;
    unsigned char type = 0x21;
    unsigned length = 3;
    std::optional<uint64_t> count;
    bool answerProbe = false;
    std::optional<double> duration;
    std::string linesFile;
    std::vector<std::string> lines;  // of linesFile, each with its line end
    uint64_t seed = 1;
    int32_t baud = kDefaultRandomBaud;
    // For the checks between options.
    bool frameShapeGiven = false;
    bool seedOrBaudGiven = false;
};

int UsageError(const std::string& reason) {
    std::fprintf(stderr, "quorvel-sim: %s (see \"quorvel-sim --help\")\n", reason.c_str());
    return 2;
}

int Fail(const std::string& reason) {
    std::fprintf(stderr, "quorvel-sim: %s\n", reason.c_str());
    return 1;
}

// Reads the frames after --send, the arguments up to the next option; `i` is left on the last.
// Returns an error text, empty when they are fine.
std::string ParseFrames(int argc, char** argv, int& i, Options& options) {
    const int first = i + 1;
    while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
        std::vector<unsigned char> frame;
        if (!tools::ParseHexBytes(argv[++i], frame)) {
            return std::string("not a hex frame: ") + argv[i];
        }
        options.frames.push_back(frame);
    }
    if (i + 1 == first) return "--send needs at least one frame";
    return {};
}

// Sets the option `name`, which takes the next argument `text` as its value (none when the
// command line ends after the name). Returns an error text, empty when the value is fine.
std::string ParseValue(const std::string& name, const std::optional<std::string>& text,
                       Options& options) {
    if (name == "--link") {
        if (!text || text->empty()) return "--link needs a path";
        options.link = *text;
    } else if (name == "--delay" || name == "--duration" || name == "--rate") {
        const std::optional<double> seconds = text ? tools::ParseSeconds(*text, 1e6) : std::nullopt;
        if (!seconds) return name + " needs a number, 0 or more";
        if (name == "--delay") options.delay = *seconds;
        if (name == "--duration") options.duration = *seconds;
        if (name == "--rate") {
            if (*seconds <= 0.0) return "--rate must be more than 0";
            options.rate = *seconds;
        }
    } else if (name == "--lines") {
        if (!text || text->empty()) return "--lines needs a file";
        options.linesFile = *text;
    } else if (name == "--seed") {
        const std::optional<uint64_t> seed =
            text ? tools::ParseUnsigned(*text, UINT64_MAX) : std::nullopt;
        if (!seed) return "--seed needs a whole number";
        options.seed = *seed;
        options.seedOrBaudGiven = true;
    } else if (name == "--baud") {
        const std::optional<uint64_t> baud =
            text ? tools::ParseUnsigned(*text, INT32_MAX) : std::nullopt;
        if (!baud || *baud < 10)
            return "--baud needs a whole number of bits per second, 10 or more";
        options.baud = static_cast<int32_t>(*baud);
        options.seedOrBaudGiven = true;
    } else if (name == "--type") {
        std::vector<unsigned char> bytes;
        if (!text || !tools::ParseHexBytes(*text, bytes) || bytes.size() != 1) {
            return "--type needs one byte in hex";
        }
        options.type = bytes[0];
        options.frameShapeGiven = true;
    } else if (name == "--length") {
        const std::optional<uint64_t> length =
            text ? tools::ParseUnsigned(*text, 255) : std::nullopt;
        if (!length || *length < 2) return "--length must be from 2 to 255";
        options.length = static_cast<unsigned>(*length);
        options.frameShapeGiven = true;
    } else if (name == "--count") {
        const std::optional<uint64_t> count =
            text ? tools::ParseUnsigned(*text, UINT64_MAX) : std::nullopt;
        if (!count) return "--count needs a whole number";
        options.count = *count;
    } else {
        return "unknown argument " + name;
    }
    return {};
}

// Checks that the options fit the stream chosen and sets its rate. Returns an error text, empty
// when they are fine.
std::string CheckStream(Options& options) {
    if (!options.linesFile.empty()) {
        if (options.stream != Stream::Frames)
            return "--lines, --nmea and --random-bytes go one at a time";
        options.stream = Stream::Lines;
    }
    if (options.stream != Stream::Frames && options.frameShapeGiven) {
        return "--type and --length are for generated frames only";
    }
    if (options.stream != Stream::RandomBytes && options.seedOrBaudGiven) {
        return "--seed and --baud are for --random-bytes only";
    }
    if (options.stream == Stream::RandomBytes && options.rate > 0.0) {
        return "--random-bytes goes at the pace of --baud, not --rate";
    }
    if (options.stream == Stream::Nmea && options.rate == 0.0) options.rate = kDefaultNmeaRate;
    if (options.stream == Stream::RandomBytes) options.rate = options.baud / 10.0;
    return {};
}

// Returns an error text, empty when the command line is fine; `help` asks for the help text,
// `version` for the version.
std::string ParseOptions(int argc, char** argv, Options& options, bool& help, bool& version) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        std::string error;
        if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--answer-probe") {
            options.answerProbe = true;
        } else if (name == "--nmea" || name == "--random-bytes") {
            const Stream stream = name == "--nmea" ? Stream::Nmea : Stream::RandomBytes;
            if (options.stream != Stream::Frames && options.stream != stream) {
                error = "--lines, --nmea and --random-bytes go one at a time";
            }
            options.stream = stream;
        } else if (name == "--send") {
            error = ParseFrames(argc, argv, i, options);
        } else {
            // The others take a value (an unknown one is refused, whatever follows it).
            std::optional<std::string> text;
            if (i + 1 < argc) text = argv[++i];
            error = ParseValue(name, text, options);
        }
        if (!error.empty()) return error;
    }
    return CheckStream(options);
}

// LENGTH, TYPE, then the counter most significant byte first in the remaining bytes.
std::vector<unsigned char> GeneratedFrame(const Options& options, uint64_t counter) {
    std::vector<unsigned char> frame(options.length, 0);
    frame[0] = static_cast<unsigned char>(options.length);
    frame[1] = options.type;
    const size_t payload = options.length - 2;
    for (size_t i = 0; i < payload && i < 8; ++i) {
        frame[options.length - 1 - i] = static_cast<unsigned char>(counter >> (8 * i));
    }
    return frame;
}

bool IsProbeRequest(const unsigned char* bytes, size_t count) {
    return count > 0 &&
           std::all_of(bytes, bytes + count, [](unsigned char b) { return b == kProbeRequest; });
}

class PseudoTerminal {
  public:
    ~PseudoTerminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }

    // Returns an error text, empty on success.
    std::string Open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return std::string("cannot make a pseudo-terminal: ") + strerror(errno);
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            return std::string("cannot set up the pseudo-terminal: ") + strerror(errno);
        }
        path = name;
        // Held open for the whole run: the settings stay raw and the master never sees the
        // hang-up of a device end that nobody has open.
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings;
        if (slave < 0 || tcgetattr(slave, &settings) != 0) {
            return std::string("cannot open ") + path + ": " + strerror(errno);
        }
        cfmakeraw(&settings);
        if (tcsetattr(slave, TCSANOW, &settings) != 0) {
            return std::string("cannot make ") + path + " raw: " + strerror(errno);
        }
        const int flags = fcntl(master, F_GETFL);
        if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
            return std::string("cannot set up the pseudo-terminal: ") + strerror(errno);
        }
        return {};
    }

    int master = -1;
    int slave = -1;
    std::string path;
};

// A symbolic link to the device for the simulator's lifetime. A link left behind by a
// simulator that was killed is replaced; any other file is left alone.
class Link {
  public:
    ~Link() {
        if (path.empty()) return;
        char target[256];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length >= 0 && std::string(target, static_cast<size_t>(length)) == device) {
            unlink(path.c_str());
        }
    }

    std::string Make(const std::string& linkPath, const std::string& devicePath) {
        if (symlink(devicePath.c_str(), linkPath.c_str()) != 0) {
            struct stat existing;
            if (errno != EEXIST || lstat(linkPath.c_str(), &existing) != 0 ||
                !S_ISLNK(existing.st_mode) || unlink(linkPath.c_str()) != 0 ||
                symlink(devicePath.c_str(), linkPath.c_str()) != 0) {
                return "cannot make the link " + linkPath + ": " + strerror(errno);
            }
        }
        path = linkPath;
        device = devicePath;
        return {};
    }

  private:
    std::string path;
    std::string device;
};

using Clock = std::chrono::steady_clock;

Clock::time_point After(Clock::time_point start, double seconds) {
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The simulator's traffic on the device's master end: sends the given frames after the delay
// and the generated ones at their rate, and logs (and answers) what the reader sends.
class Simulator {
  public:
    Simulator(const Options& given, int device) : options(given), master(device) {
        if (options.duration) endAt = After(start, *options.duration);
    }

    // Runs until stopped or the duration is over; returns the exit status.
    int Run();

  private:
    void Queue(const std::vector<unsigned char>& bytes, bool mayDrop);
    bool Generating() const;
    // True while a stream that is not dropped waits for the reader to take what is queued.
    bool Held() const { return options.stream != Stream::Frames && queue.size() >= kMaxQueued; }
    Clock::time_point GenerationDue(uint64_t index) const {
        if (options.rate == 0.0) return sendAt;  // the lines of a file all at once
        return After(pacedFrom, static_cast<double>(index - pacedIndex) / options.rate);
    }
    // The generated frame, line, sentence or byte `index`.
    std::vector<unsigned char> Generated(uint64_t index);
    // Queues the given frames and the generated ones whose time has come.
    void QueueDue(Clock::time_point now);
    // How long poll may sleep: until the next thing to send or the end, at most a second; -1
    // when nothing is to come but bytes.
    int PollTimeout(Clock::time_point now) const;
    // Logs a chunk of bytes from the reader and answers it when it is a probe request.
    void Receive();
    // Writes what the device end takes of the queue.
    void Transmit();

    const Options& options;
    const int master;
    const Clock::time_point start = Clock::now();
    const Clock::time_point sendAt = After(start, options.delay);
    std::optional<Clock::time_point> endAt;
    bool framesSent = options.frames.empty();
    // Generation `pacedIndex` was due at `pacedFrom`; the next ones follow at the rate.
    Clock::time_point pacedFrom = sendAt;
    uint64_t pacedIndex = 0;
    tools::RandomBytes random{options.seed};
    uint64_t generated = 0;
    uint64_t dropped = 0;
    std::vector<unsigned char> queue;
};

void Simulator::Queue(const std::vector<unsigned char>& bytes, bool mayDrop) {
    if (mayDrop && queue.size() + bytes.size() > kMaxQueued) {
        ++dropped;
        return;
    }
    queue.insert(queue.end(), bytes.begin(), bytes.end());
}

void Simulator::QueueDue(Clock::time_point now) {
    if (!framesSent && now >= sendAt) {
        for (const auto& frame : options.frames) Queue(frame, false);
        framesSent = true;
    }
    while (Generating() && now >= GenerationDue(generated)) {
        if (Held()) {
            pacedFrom = now;
            pacedIndex = generated;
            break;
        }
        Queue(Generated(generated), options.stream == Stream::Frames);
        ++generated;
    }
}

bool Simulator::Generating() const {
    if (options.count && generated >= *options.count) return false;
    switch (options.stream) {
        case Stream::Frames:
            return options.rate > 0.0;
        case Stream::Lines:
            return !options.lines.empty() && (options.count || generated < options.lines.size());
        case Stream::Nmea:
        case Stream::RandomBytes:
            break;
    }
    return true;
}

std::vector<unsigned char> Simulator::Generated(uint64_t index) {
    switch (options.stream) {
        case Stream::Frames:
            break;
        case Stream::Lines: {
            const std::string& line = options.lines[index % options.lines.size()];
            return {line.begin(), line.end()};
        }
        case Stream::Nmea: {
            const std::string sentence = tools::NmeaSentence(index);
            return {sentence.begin(), sentence.end()};
        }
        case Stream::RandomBytes:
            return {random.Next()};
    }
    return GeneratedFrame(options, index);
}

int Simulator::PollTimeout(Clock::time_point now) const {
    std::optional<Clock::time_point> wake = endAt;
    auto earliest = [&](Clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
    if (!framesSent) earliest(sendAt);
    if (Generating() && !Held()) earliest(GenerationDue(generated));
    if (!wake) return -1;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(remaining, 0, 1000));
}

void Simulator::Receive() {
    unsigned char bytes[4096];
    const ssize_t count = read(master, bytes, sizeof bytes);
    if (count <= 0) return;
    const size_t received = static_cast<size_t>(count);
    std::printf("rx %s\n", tools::HexText(bytes, received).c_str());
    if (options.answerProbe && IsProbeRequest(bytes, received)) {
        Queue(std::vector<unsigned char>(received, kProbeAnswer), false);
    }
}

void Simulator::Transmit() {
    const ssize_t written = write(master, queue.data(), queue.size());
    if (written > 0) queue.erase(queue.begin(), queue.begin() + written);
}

int Simulator::Run() {
    while (stopRequested == 0) {
        const Clock::time_point now = Clock::now();
        if (endAt && now >= *endAt) break;
        QueueDue(now);
        // Sleeps until the next thing to send or the end, unless bytes come or can go out.
        pollfd device = {master, POLLIN, 0};
        if (!queue.empty()) device.events |= POLLOUT;
        const int ready = poll(&device, 1, PollTimeout(now));
        if (ready < 0 && errno != EINTR) return Fail(std::string("poll: ") + strerror(errno));
        if (ready <= 0) continue;
        if ((device.revents & POLLIN) != 0) Receive();
        if ((device.revents & POLLOUT) != 0 && !queue.empty()) Transmit();
        if ((device.revents & (POLLERR | POLLHUP)) != 0 && (device.revents & POLLIN) == 0) {
            poll(nullptr, 0, 10);  // not expected while the device end is held open
        }
    }
    if (dropped != 0) {
        std::fprintf(stderr, "quorvel-sim: %llu generated frames dropped: nobody read them\n",
                     static_cast<unsigned long long>(dropped));
    }
    return 0;
}

// The lines of `path`, each with its line end (the last one without, when the file ends without
// one). Returns an error text, empty on success.
std::string ReadLines(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot read " + path + ": " + strerror(errno);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return {};
}

// Makes the device (and its link), prints its path and runs the simulator on it.
int Run(Options& options) {
    if (options.stream == Stream::Lines) {
        if (const std::string error = ReadLines(options.linesFile, options.lines); !error.empty()) {
            return Fail(error);
        }
    }
    PseudoTerminal terminal;
    if (const std::string error = terminal.Open(); !error.empty()) return Fail(error);
    Link link;
    if (!options.link.empty()) {
        if (const std::string error = link.Make(options.link, terminal.path); !error.empty()) {
            return Fail(error);
        }
    }
    std::printf("%s\n", terminal.path.c_str());
    return Simulator(options, terminal.master).Run();
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    Options options;
    bool help = false;
    bool version = false;
    if (const std::string error = ParseOptions(argc, argv, options, help, version);
        !error.empty()) {
        return UsageError(error);
    }
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (version) {
        std::printf("quorvel-sim " QUORVEL_VERSION "\n");
        return 0;
    }
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return Run(options);
}
