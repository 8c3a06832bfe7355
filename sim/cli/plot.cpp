// plot: both generator outputs and both acquisition buffers as an SVG
// picture, volts over board time, with the trigger marked. The buffers are
// drawn as a program would read them in volts: the EEPROM's calibration of
// the range and coupling the relays are in.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../models/acquisition.h"
#include "../models/acquisition_map.h"
#include "../models/analog.h"
#include "../models/eeprom.h"
#include "../models/max7311.h"
#include "libm.h"
#include "parse.h"
#include "registry.h"
#include "verb.h"

namespace qzsim {
namespace {

int run_plot(const std::vector<std::string>& args);

const Verb kPlot{"plot", "plot DIR --out FILE [--width W] [--height H]",
                 "draw both outputs and both acquisition buffers (SVG)", run_plot};

constexpr uint32_t kMinSize = 200, kMaxSize = 8000;
const char* const kColour[2] = {"#d95f02", "#1b6ec2"};

struct Point {
    double t_ns;
    double volts;
};

struct Trace {
    std::string name;
    const char* colour;
    std::vector<Point> points;
};

// Volts of a raw code as the board API converts it for the channel's range
// and coupling (the calibration block that serves them).
struct InputScale {
    double volts_per_code = 1.0 / 8192.0;
    int32_t offset = 0;

    double volts(int32_t raw) const {
        int32_t c = std::clamp(raw - offset, -8192, 8192);
        return c * volts_per_code;
    }
};

InputScale input_scale(const Board& board, int ch) {
    Max7311FrontEnd fe{{true, true}, {true, true}, {false, false}};
    max7311_front_end(board, &fe);
    const double range = fe.lv[ch] ? 1.0 : 20.0;
    CalibRecord r;
    const bool have = read_calibration(board, &r);
    const InputCalibration cal = input_calibration(have ? &r : nullptr, ch, front_end_block(fe.lv[ch], fe.dc[ch]));
    InputScale s;
    s.offset = cal.offset;
    s.volts_per_code = cal.full_scale * range / 20.0 * range / 8192.0;
    return s;
}

// Two points per column, the lowest and highest, in the order they come, so
// a signal too fast for the width still shows its envelope.
void add_column(std::vector<Point>* out, const std::vector<Point>& column) {
    if (column.empty()) return;
    auto lo = std::min_element(column.begin(), column.end(), [](const Point& a, const Point& b) { return a.volts < b.volts; });
    auto hi = std::max_element(column.begin(), column.end(), [](const Point& a, const Point& b) { return a.volts < b.volts; });
    if (lo > hi) std::swap(lo, hi);
    out->push_back(*lo);
    if (hi != lo) out->push_back(*hi);
}

std::vector<Point> sampled(double t0, double t1, uint32_t columns, const std::function<double(double)>& f) {
    constexpr int kPerColumn = 8;
    std::vector<Point> out, column;
    double span = t1 - t0;
    for (uint32_t c = 0; c < columns; ++c) {
        column.clear();
        for (int i = 0; i < kPerColumn; ++i) {
            double t = t0 + span * (c + i / static_cast<double>(kPerColumn)) / columns;
            column.push_back({t, f(t)});
        }
        add_column(&out, column);
    }
    out.push_back({t1, f(t1)});
    return out;
}

std::vector<Point> buffer_points(const volatile uint32_t* buf, const AcqStatus& s, const InputScale& scale,
                                 double t0, double t1, uint32_t columns) {
    std::vector<Point> out, column;
    uint32_t oldest = (s.write_pointer + 1 - s.filled) & osc_map::kPositionMask;
    uint32_t col = 0;
    for (uint32_t i = 0; i < s.filled; ++i) {
        const int32_t raw = code14(buf[(oldest + i) & osc_map::kPositionMask]);
        double t = static_cast<double>(s.newest_ns) - (s.filled - 1 - i) * s.sample_ns;
        uint32_t c = t1 > t0 ? static_cast<uint32_t>(std::clamp((t - t0) / (t1 - t0) * columns, 0.0, columns - 1.0)) : 0;
        if (c != col) {
            add_column(&out, column);
            column.clear();
            col = c;
        }
        column.push_back({t, scale.volts(raw)});
    }
    add_column(&out, column);
    return out;
}

// 1-2-5 steps giving at most max_ticks ticks over [lo, hi].
std::vector<double> ticks(double lo, double hi, int max_ticks, double* step_out) {
    double span = hi - lo;
    double raw = span / max_ticks;
    double mag = libm::pow(10.0, std::floor(libm::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    std::vector<double> v;
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) v.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    *step_out = step;
    return v;
}

std::string number(double v, double step) {
    int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-libm::log10(step) - 1e-9));
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", std::min(decimals, 6), v);
    return b;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

struct Axis {
    double t0, t1;        // board time, ns
    double origin;        // board time shown as 0
    double unit;          // ns per unit shown
    const char* unit_name;
};

Axis time_axis(double t0, double t1, double origin) {
    Axis a{t0, t1, origin, 1.0, "ns"};
    double span = t1 - t0;
    if (span >= 2e9) {
        a.unit = 1e9;
        a.unit_name = "s";
    } else if (span >= 2e6) {
        a.unit = 1e6;
        a.unit_name = "ms";
    } else if (span >= 2e3) {
        a.unit = 1e3;
        a.unit_name = "\xC2\xB5s";
    }
    return a;
}

struct Frame {
    double x, y, w, h;
};

class Svg {
public:
    Svg(uint32_t width, uint32_t height) {
        char b[256];
        std::snprintf(b, sizeof b,
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\" "
                      "font-family=\"sans-serif\" font-size=\"12\">\n",
                      width, height, width, height);
        text_ = b;
        rect(0, 0, width, height, "#ffffff", "none");
    }

    void rect(double x, double y, double w, double h, const char* fill, const char* stroke) {
        printf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"%s\"/>\n", x, y, w, h,
               fill, stroke);
    }
    void line(double x1, double y1, double x2, double y2, const char* stroke, const char* extra = "") {
        printf("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" %s/>\n", x1, y1, x2, y2, stroke,
               extra);
    }
    void label(double x, double y, const std::string& s, const char* anchor = "start", const char* extra = "") {
        printf("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" %s>", x, y, anchor, extra);
        text_ += escape(s) + "</text>\n";
    }
    void polyline(const std::vector<std::pair<double, double>>& pts, const char* colour) {
        if (pts.empty()) return;
        text_ += "<polyline fill=\"none\" stroke=\"";
        text_ += colour;
        text_ += "\" stroke-width=\"1.2\" stroke-linejoin=\"round\" points=\"";
        char b[48];
        for (const auto& p : pts) {
            std::snprintf(b, sizeof b, "%.1f,%.1f ", p.first, p.second);
            text_ += b;
        }
        text_ += "\"/>\n";
    }
    void raw(const std::string& s) { text_ += s; }
    std::string finish() { return text_ + "</svg>\n"; }

private:
    template <typename... A>
    void printf(const char* fmt, A... a) {
        char b[512];
        std::snprintf(b, sizeof b, fmt, a...);
        text_ += b;
    }
    std::string text_;
};

void draw_panel(Svg& svg, const Frame& f, const Axis& ax, const std::string& title, const std::vector<Trace>& traces,
                bool show_time_labels, const double* trigger_ns) {
    double vmin = 1e300, vmax = -1e300;
    for (const Trace& t : traces)
        for (const Point& p : t.points) {
            vmin = std::min(vmin, p.volts);
            vmax = std::max(vmax, p.volts);
        }
    if (vmin > vmax) vmin = -1.0, vmax = 1.0;
    double pad = std::max((vmax - vmin) * 0.08, 0.05);
    vmin -= pad;
    vmax += pad;

    auto x_of = [&](double t) { return f.x + (t - ax.t0) / (ax.t1 - ax.t0) * f.w; };
    auto y_of = [&](double v) { return f.y + f.h - (v - vmin) / (vmax - vmin) * f.h; };

    svg.rect(f.x, f.y, f.w, f.h, "#fafafa", "#888888");
    double step;
    for (double v : ticks(vmin, vmax, 8, &step)) {
        double y = y_of(v);
        svg.line(f.x, y, f.x + f.w, y, v == 0.0 ? "#bbbbbb" : "#e4e4e4");
        svg.label(f.x - 6, y + 4, number(v, step), "end");
    }
    double tstep;
    for (double u : ticks((ax.t0 - ax.origin) / ax.unit, (ax.t1 - ax.origin) / ax.unit, 10, &tstep)) {
        double x = x_of(ax.origin + u * ax.unit);
        svg.line(x, f.y, x, f.y + f.h, "#e4e4e4");
        if (show_time_labels) svg.label(x, f.y + f.h + 16, number(u, tstep), "middle");
    }
    svg.label(f.x, f.y - 8, title, "start", "font-weight=\"bold\"");
    svg.label(f.x - 40, f.y + f.h / 2, "V", "middle");

    double lx = f.x + f.w;
    for (auto it = traces.rbegin(); it != traces.rend(); ++it) {
        double w = 14 + 7.0 * static_cast<double>(it->name.size());
        lx -= w + 12;
        svg.line(lx, f.y - 12, lx + 12, f.y - 12, it->colour, "stroke-width=\"2\"");
        svg.label(lx + 16, f.y - 8, it->name);
    }
    for (const Trace& t : traces) {
        std::vector<std::pair<double, double>> pts;
        pts.reserve(t.points.size());
        for (const Point& p : t.points) pts.push_back({x_of(p.t_ns), y_of(p.volts)});
        svg.polyline(pts, t.colour);
    }
    if (trigger_ns && *trigger_ns >= ax.t0 && *trigger_ns <= ax.t1) {
        double x = x_of(*trigger_ns);
        svg.line(x, f.y, x, f.y + f.h, "#2a9d3a", "stroke-width=\"1.5\" stroke-dasharray=\"5,4\"");
        svg.label(x + 4, f.y + 14, "trigger", "start", "fill=\"#2a9d3a\"");
    }
}

bool parse_size(const std::string& text, uint32_t* out) {
    return parse_u32(text, out) && *out >= kMinSize && *out <= kMaxSize;
}

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

struct PlotRequest {
    std::string out;
    uint32_t width = 960, height = 600;
};

// The options after DIR; false with the exit status in *status.
bool parse_request(const std::vector<std::string>& args, PlotRequest* r, int* status) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return *status = usage_error(kPlot), false;
        const std::string& opt = args[i];
        const std::string& val = args[++i];
        if (opt == "--out") {
            r->out = val;
        } else if (opt == "--width" || opt == "--height") {
            if (!parse_size(val, opt == "--width" ? &r->width : &r->height))
                return *status = fail(opt + ": a number of pixels from 200 to 8000, not " + val), false;
        } else {
            return *status = usage_error(kPlot), false;
        }
    }
    if (r->out.empty()) return *status = usage_error(kPlot), false;
    if (ends_with(r->out, ".png")) return *status = fail("only SVG pictures are drawn; name the file .svg"), false;
    return true;
}

// The time the buffers cover (0 at the trigger when there is one); before
// any capture, one buffer's length up to now.
Axis plot_axis(const Board& board, const AcqStatus& s, bool triggered) {
    double t1 = s.filled ? static_cast<double>(s.newest_ns) : static_cast<double>(board.now_ns());
    double t0 = t1 - (s.filled > 1 ? (s.filled - 1) : osc_map::kSamples) * s.sample_ns;
    if (t0 < 0) t0 = 0;
    if (t1 <= t0) t1 = t0 + osc_map::kSamples * s.sample_ns;
    const double trigger_ns = static_cast<double>(s.trigger_ns);
    return time_axis(t0, t1, triggered && trigger_ns >= t0 && trigger_ns <= t1 ? trigger_ns : t0);
}

std::string draw(const Board& board, const AcqStatus& s, const volatile uint32_t* w, const PlotRequest& r) {
    const bool trig = s.trigger_seen && s.filled > 0;
    double trigger_ns = static_cast<double>(s.trigger_ns);
    const Axis ax = plot_axis(board, s, trig);
    const Frame outputs{70, 50, r.width - 100.0, (r.height - 120.0) / 2};
    const Frame inputs{70, outputs.y + outputs.h + 40, outputs.w, outputs.h};
    const uint32_t columns = static_cast<uint32_t>(outputs.w);
    std::shared_ptr<const Signals> sig = signals_now(board);
    std::vector<Trace> outs, ins;
    for (int ch = 0; ch < 2; ++ch) {
        outs.push_back({"out " + std::to_string(ch + 1), kColour[ch],
                        sampled(ax.t0, ax.t1, columns, [&](double t) { return sig->output_volts(ch, t); })});
        const volatile uint32_t* buf = w + osc_map::kBuffer[ch] / 4;
        ins.push_back({"in " + std::to_string(ch + 1), kColour[ch],
                       buffer_points(buf, s, input_scale(board, ch), ax.t0, ax.t1, columns)});
    }
    Svg svg(r.width, r.height);
    draw_panel(svg, outputs, ax, "Generator outputs", outs, false, trig ? &trigger_ns : nullptr);
    char title[160];
    std::snprintf(title, sizeof title, "Acquisition buffers (%" PRIu32 " samples, decimation %" PRIu32 ")", s.filled,
                  s.decimation);
    draw_panel(svg, inputs, ax, title, ins, true, trig ? &trigger_ns : nullptr);
    const std::string xlabel = std::string("time (") + ax.unit_name + (ax.origin == ax.t0 ? ")" : ", 0 at the trigger)");
    svg.label(inputs.x + inputs.w / 2, inputs.y + inputs.h + 34, xlabel, "middle");
    return svg.finish();
}

int run_plot(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error(kPlot);
    PlotRequest r;
    int status = 0;
    if (!parse_request(args, &r, &status)) return status;
    Board board;
    if (!open_board(args[0], &board)) return 2;
    run_ticks(board);
    AcqStatus s;
    if (!acquisition_status(board, &s)) return fail("the acquisition engine's state is unreadable");
    const volatile uint32_t* w = board.window(osc_map::kWindow);
    if (!w) return fail("cannot map the oscilloscope window");
    const std::string text = draw(board, s, w, r);
    std::ofstream file(r.out, std::ios::binary | std::ios::trunc);
    if (!file) return fail("cannot write " + r.out + ": " + std::strerror(errno));
    file << text;
    file.close();
    if (!file) return fail("cannot write " + r.out + ": " + std::strerror(errno));
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Plot, qzsim::kPlot)
