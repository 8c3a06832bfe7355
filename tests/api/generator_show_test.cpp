// "qz-sim show" decodes what the library programmed into the generator.
#include <string>
#include <vector>

#include "generator_fixture.h"

namespace {

using namespace gentest;

// Checks the decoder against the library: the tests program a channel through the public API and
// look for fields in the JSON text that the tool prints.
class GeneratorShow : public GeneratorTest {
protected:
    // The JSON object of one output, from "output_N":{ to the next output or the end.
    std::string output(int n) const {
        auto r = qztest::qzsim({"show", b->dir(), "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string key = "\"output_" + std::to_string(n) + "\":{";
        size_t from = r.out.find(key);
        // EXPECT is used because the ASSERT macros need a function returning void. The explicit
        // return then keeps npos out of substr, which would throw.
        EXPECT_NE(from, std::string::npos) << r.out;
        if (from == std::string::npos) return "";
        // Searching from behind the key finds the next output, so a field of the other channel
        // cannot satisfy a test.
        size_t to = r.out.find("\"output_", from + key.size());
        return r.out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
};

TEST_F(GeneratorShow, GuessesTheShapeAndItsPhase) {
    ASSERT_EQ(qz_GenFreq(QZ_CH_2, 1000.0f), QZ_OK);
    // The pwm shape takes the duty cycle as a fraction, so 0.25 must be shown as 25.0% high.
    ASSERT_EQ(qz_GenDutyCycle(QZ_CH_2, 0.25f), QZ_OK);
    struct Case {
        qz_waveform_t kind;
        float phase;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {QZ_WAVEFORM_SINE, 90.0f, {"\"shape\":\"sine\"", "\"phase\":90"}},
        {QZ_WAVEFORM_TRIANGLE, 0.0f, {"\"shape\":\"triangle\"", "\"phase\":0"}},
        {QZ_WAVEFORM_RAMP_UP, 180.0f, {"\"shape\":\"ramp up\"", "\"phase\":180"}},
        {QZ_WAVEFORM_RAMP_DOWN, 45.0f, {"\"shape\":\"ramp down\"", "\"phase\":45"}},
        {QZ_WAVEFORM_SQUARE, 0.0f, {"\"shape\":\"square\""}},
        {QZ_WAVEFORM_DC, 0.0f, {"\"shape\":\"dc\""}},
        {QZ_WAVEFORM_PWM, 0.0f, {"\"shape\":\"pwm (25.0% high)\""}},
        {QZ_WAVEFORM_ARBITRARY, 0.0f, {"\"shape\":\"zero\"", "\"length\":16384"}},
    };
    for (const Case& c : cases) {
        // Phase and kind are both set for each case, so no phase carries over from the one before.
        ASSERT_EQ(qz_GenPhase(QZ_CH_2, c.phase), QZ_OK);
        ASSERT_EQ(qz_GenWaveform(QZ_CH_2, c.kind), QZ_OK);
        const std::string out = output(2);
        for (const std::string& f : c.fields) EXPECT_NE(out.find(f), std::string::npos) << f << " in " << out;
    }
    std::vector<float> noise(16384);
    // Neighbouring samples jump, 0, 0.919, 0.838 and so on, so no known shape fits, yet they stay
    // in 0 to 0.999 and are accepted. The kind is still arbitrary from the last case, so storing
    // them plays them at once.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    ASSERT_EQ(qz_GenArbWaveform(QZ_CH_2, noise.data(), 16384), QZ_OK);
    EXPECT_NE(output(2).find("\"shape\":\"arbitrary\""), std::string::npos);
}

TEST_F(GeneratorShow, DecodesBurstsTriggerAndVolts) {
    ASSERT_EQ(qz_GenFreq(QZ_CH_1, 2000.0f), QZ_OK);
    ASSERT_EQ(qz_GenAmp(QZ_CH_1, 0.75f), QZ_OK);
    ASSERT_EQ(qz_GenOffset(QZ_CH_1, -0.2f), QZ_OK);
    ASSERT_EQ(qz_GenBurstCount(QZ_CH_1, 5), QZ_OK);
    ASSERT_EQ(qz_GenBurstRepetitions(QZ_CH_1, -1), QZ_OK);
    // Five periods at 2000 Hz take 2500 us, leaving 7500, which the slightly long float period
    // cuts to 7499.
    ASSERT_EQ(qz_GenBurstPeriod(QZ_CH_1, 10000), QZ_OK);
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_EXT_3), QZ_OK);
    ASSERT_EQ(qz_GenOutDisable(QZ_CH_1), QZ_OK);
    // The -0.2 V offset is stored as code -1638 plus 12. The decoder has to remove the 12 and
    // round, since -1638 is really -0.19995 V.
    const std::string out = output(1);
    for (const char* f : {"\"enabled\":false", "\"gain\":\"x1\"", "\"frequency\":2000", "\"amplitude\":0.75",
                          "\"offset\":-0.2", "\"mode\":\"burst\"", "\"trigger\":\"external 3\"",
                          "\"burst_periods\":5", "\"bursts\":\"endless\"", "\"burst_delay\":7499"}) {
        EXPECT_NE(out.find(f), std::string::npos) << f << " in " << out;
    }
    // The same select field now holds 2, so the gated bit decides between this name and external
    // 2.
    ASSERT_EQ(qz_GenTriggerSource(QZ_CH_1, QZ_GEN_TRIG_SRC_GATED_BURST), QZ_OK);
    EXPECT_NE(output(1).find("\"trigger\":\"gated burst\""), std::string::npos);
}

}  // namespace
