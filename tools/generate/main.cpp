// generate: sets one output channel to a periodic signal and leaves it playing.
//
// Exit status: 0 when the channel was programmed, 255 for an argument error,
// 1 when the board failed: the board API could not be initialised (no
// register is touched then), or the output gain could not be switched (the
// output is left disabled).
// -h or --help prints the usage on standard output, --version the library
// version; both exit 0 without touching the board.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "qz.h"
#include "qz_version.h"

namespace {

const char* g_argv0 = "generate";

const double c_max_amplitude = 2.0;
const double c_min_frequency = 0.0;
const double c_max_frequency = 125000000.0;

constexpr int kArgumentError = -1;
constexpr int kBoardFailed = 1;

// The version and revision texts joined by a hyphen; a build without a
// revision shows the version alone.
const char* const kRevisionJoin = QZ_REVISION_TEXT[0] != '\0' ? "-" : "";

void usage(FILE* out) {
    const char* format =
        "%s version %s%s%s\n\n"
        "Usage: %s   channel amplitude frequency <type> <gain> <end frequency>\n\n"
        "\tchannel     Channel to generate signal on [1, 2].\n"
        "\tamplitude   Peak-to-peak signal amplitude in Vpp [0.0 - %1.1f].\n"
        "\tfrequency   Signal frequency in Hz [%2.1f - %2.3e].\n"
        "\ttype        Signal type [sine, sqr, tri, saw_up, saw_down, dc].\n"
        "\tgain        Gain output value [x1, x5] (default value x1).\n"
        "\tend frequency   Sweep-to frequency in Hz [%2.1f - %2.3e].\n\n";
    std::fprintf(out, format, g_argv0, QZ_VERSION_TEXT, kRevisionJoin, QZ_REVISION_TEXT, g_argv0, c_max_amplitude,
                 c_min_frequency, c_max_frequency, c_min_frequency, c_max_frequency);
}

int fail(const char* format, const char* argument) {
    std::fprintf(stderr, format, argument);
    usage(stderr);
    return kArgumentError;
}

// NaN fails both comparisons and so is out of range.
bool in_range(double value, double low, double high) { return value >= low && value <= high; }

// The whole text must be a number (leading blanks allowed), or none was given.
bool read_number(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

struct Word {
    const char* text;
    int value;
};

const Word kTypes[] = {
    {"sine", QZ_WAVEFORM_SINE},         {"sqr", QZ_WAVEFORM_SQUARE},
    {"tri", QZ_WAVEFORM_TRIANGLE},      {"saw_up", QZ_WAVEFORM_RAMP_UP},
    {"saw_down", QZ_WAVEFORM_RAMP_DOWN}, {"dc", QZ_WAVEFORM_DC},
};

const Word kGains[] = {{"x1", QZ_GEN_GAIN_X1}, {"x5", QZ_GEN_GAIN_X5}};

template <size_t N>
bool lookup(const Word (&words)[N], const char* text, int* value) {
    for (const Word& word : words) {
        if (std::strcmp(word.text, text) == 0) {
            *value = word.value;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 0 && argv[0] != nullptr) g_argv0 = argv[0];
    const qz_options::Program program{"generate", qz_GetVersion(), usage, kArgumentError};
    int status = 0;
    if (qz_options::answer(program, argc, argv, &status)) return status;
    if (argc < 4) {
        usage(stderr);
        return kArgumentError;
    }

    // Read like atoi (leading digits count, "2x" is 2), without atoi's
    // undefined result on overflow.
    long channel_number = std::strtol(argv[1], nullptr, 10);
    if (channel_number != 1 && channel_number != 2) return fail("Invalid channel: %s\n", argv[1]);
    qz_channel_t channel = channel_number == 1 ? QZ_CH_1 : QZ_CH_2;

    double amplitude = 0.0;
    if (!read_number(argv[2], &amplitude) || !in_range(amplitude, 0.0, c_max_amplitude))
        return fail("Invalid amplitude: %s\n", argv[2]);

    double frequency = 0.0;
    const bool frequency_is_number = read_number(argv[3], &frequency);

    // The end frequency is read but not used: there is no sweep.
    if (argc > 6) (void)std::strtod(argv[6], nullptr);

    int type = QZ_WAVEFORM_SINE;
    if (argc > 4 && !lookup(kTypes, argv[4], &type)) return fail("Invalid signal type: %s\n", argv[4]);

    int gain = QZ_GEN_GAIN_X1;
    if (argc > 5 && !lookup(kGains, argv[5], &gain)) return fail("Invalid gain type: %s\n", argv[5]);

    if (!frequency_is_number || !in_range(frequency, c_min_frequency, c_max_frequency)) {
        return fail("Invalid frequency: %s\n", argv[3]);
    }

    if (qz_InitReset(false) != QZ_OK) {
        std::fwrite("Qz api init failed!\n", 1, 20, stderr);
        // Nothing to program without the windows; close what was opened.
        qz_Release();
        return kBoardFailed;
    }

    // Disabled while reprogrammed; the gain is switched before the amplitude
    // is coded, because the amplitude code uses the gain's calibration.
    qz_GenOutDisable(channel);
    qz_GenFreq(channel, static_cast<float>(frequency));
    qz_GenWaveform(channel, static_cast<qz_waveform_t>(type));
    // The amplitude would be coded for a gain the relay may not be at.
    if (qz_GenSetGainOut(channel, gain) != QZ_OK) {
        std::fprintf(stderr, "Output gain could not be switched to %s; output %ld left disabled.\n",
                     gain == QZ_GEN_GAIN_X5 ? "x5" : "x1", channel_number);
        qz_Release();
        return kBoardFailed;
    }
    qz_GenAmp(channel, static_cast<float>(amplitude));
    qz_GenOffset(channel, 0.0f);
    qz_GenOutEnable(channel);

    qz_Release();
    return 0;
}
