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

// Declared ahead for kPlot, which stores its address.
int run_plot(const std::vector<std::string>& args);

const Verb kPlot{"plot", "plot DIR --out FILE [--width W] [--height H]",
                 "draw both outputs and both acquisition buffers (SVG)", run_plot};

// Both limits are inclusive. The message in parse_request spells them out as text, so it has to
// change with them.
constexpr uint32_t kMinSize = 200, kMaxSize = 8000;
// Indexed by channel, so an output and the input of the same number share a colour across the two
// panels.
const char* const kColour[2] = {"#d95f02", "#1b6ec2"};

struct Point {
    double t_ns;
    double volts;
};

// The name must not be empty and must end in the channel digit, because the short legend keeps its
// last character alone.
struct Trace {
    std::string name;
    const char* colour;
    std::vector<Point> points;
};

// Volts of a raw code as the board API converts it for the channel's range
// and coupling (the calibration block that serves them).
struct InputScale {
    // With these defaults code 8192 is 1 V; input_scale replaces both fields.
    double volts_per_code = 1.0 / 8192.0;
    int32_t offset = 0;

    double volts(int32_t raw) const {
        // The offset comes off before the limit is applied, so a corrected code cannot pass full
        // scale: raw 8191 with offset -10 gives 8201, held at 8192.
        int32_t c = std::clamp(raw - offset, -8192, 8192);
        return c * volts_per_code;
    }
};

// Builds the scale for one channel from the relay state, which picks the range and the calibration
// block, and from the calibration record. When the record cannot be read, input_calibration is
// given a null pointer instead.
InputScale input_scale(const Board& board, int ch) {
    Max7311FrontEnd fe{{true, true}, {true, true}, {false, false}};
    max7311_front_end(board, &fe);
    const double range = fe.lv[ch] ? 1.0 : 20.0;
    CalibRecord r;
    const bool have = read_calibration(board, &r);
    const InputCalibration cal = input_calibration(have ? &r : nullptr, ch, front_end_block(fe.lv[ch], fe.dc[ch]));
    InputScale s;
    s.offset = cal.offset;
    // The range enters twice because full_scale is taken relative to a range of 20. On the 20 V
    // range a full_scale of 1 gives 20/8192 V per code; on the 1 V range a full_scale of 20 gives
    // 1/8192.
    s.volts_per_code = cal.full_scale * range / 20.0 * range / 8192.0;
    return s;
}

// Two points per column, the lowest and highest, in the order they come, so
// a signal too fast for the width still shows its envelope.
void add_column(std::vector<Point>* out, const std::vector<Point>& column) {
    if (column.empty()) return;
    auto lo = std::min_element(column.begin(), column.end(), [](const Point& a, const Point& b) { return a.volts < b.volts; });
    auto hi = std::max_element(column.begin(), column.end(), [](const Point& a, const Point& b) { return a.volts < b.volts; });
    // Both iterators point into the same column, so this compares positions, which are times, not
    // volts. For 5, 1, 3 the highest comes first, so 5 is pushed before 1.
    if (lo > hi) std::swap(lo, hi);
    out->push_back(*lo);
    // In a flat or one-point column both searches return the first element, and it is pushed once.
    if (hi != lo) out->push_back(*hi);
}

// Evaluates f eight times per column and lets add_column keep the extremes, so the result has at
// most two points a column plus the end point.
std::vector<Point> sampled(double t0, double t1, uint32_t columns, const std::function<double(double)>& f) {
    constexpr int kPerColumn = 8;
    std::vector<Point> out, column;
    double span = t1 - t0;
    for (uint32_t c = 0; c < columns; ++c) {
        column.clear();
        for (int i = 0; i < kPerColumn; ++i) {
            // The fraction i / 8 spreads the samples inside column c: with 1000 columns, c = 2 and
            // i = 4 lands at 2.5 thousandths of the span.
            double t = t0 + span * (c + i / static_cast<double>(kPerColumn)) / columns;
            column.push_back({t, f(t)});
        }
        add_column(&out, column);
    }
    // The loop stops an eighth of a column short of t1, so the end is added to make the curve
    // reach the panel's edge.
    out.push_back({t1, f(t1)});
    return out;
}

std::vector<Point> buffer_points(const volatile uint32_t* buf, const AcqStatus& s, const InputScale& scale,
                                 double t0, double t1, uint32_t columns) {
    std::vector<Point> out, column;
    // The buffer is a ring with its newest sample at write_pointer. Unsigned wrap and the mask
    // handle a start before index 0: pointer 2 with 5 samples gives -2, which masks to the last
    // index but one.
    uint32_t oldest = (s.write_pointer + 1 - s.filled) & osc_map::kPositionMask;
    uint32_t col = 0;
    for (uint32_t i = 0; i < s.filled; ++i) {
        const int32_t raw = code14(buf[(oldest + i) & osc_map::kPositionMask]);
        // Times are counted back from the newest sample, so the last i gives exactly newest_ns.
        double t = static_cast<double>(s.newest_ns) - (s.filled - 1 - i) * s.sample_ns;
        // Without the upper limit a sample at t1 would fall in column number columns, one past the
        // last. An axis of no length puts everything in column 0 and avoids dividing by zero.
        uint32_t c = t1 > t0 ? static_cast<uint32_t>(std::clamp((t - t0) / (t1 - t0) * columns, 0.0, columns - 1.0)) : 0;
        // Sample times rise, so a changed column number means the previous column is complete. It
        // is flushed before the current sample is added, as that one belongs to the new column.
        if (c != col) {
            add_column(&out, column);
            column.clear();
            col = c;
        }
        column.push_back({t, scale.volts(raw)});
    }
    // The last column has no successor to flush it. With an empty buffer this adds nothing, and
    // the trace stays empty.
    add_column(&out, column);
    return out;
}

// 1-2-5 steps giving at most max_ticks ticks over [lo, hi].
std::vector<double> ticks(double lo, double hi, int max_ticks, double* step_out) {
    double span = hi - lo;
    // The smallest step that needs no more than max_ticks intervals; hi must be above lo for the
    // logarithm below. A span of 2.32 with 10 ticks gives raw 0.232 and mag 0.1, so 0.1 and 0.2
    // are too small and the step is 0.5.
    double raw = span / std::max(max_ticks, 1);
    double mag = libm::pow(10.0, std::floor(libm::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    std::vector<double> v;
    // Starts at the first multiple of step not below lo. The small tolerance keeps a tick at hi
    // despite rounding. Values next to zero become exactly 0.0, because draw_panel compares with
    // 0.0 to find the zero line.
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) v.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    *step_out = step;
    return v;
}

// The smallest 1-2-5 number at or above v.
double nice_ceiling(double v) {
    // v must be positive. For v = 30, mag is 10 and the answer 50; for 70 none of the three
    // factors is enough and the last line gives 100.
    const double mag = libm::pow(10.0, std::floor(libm::log10(v)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * mag >= v * (1 - 1e-9)) return m * mag;
    return 10.0 * mag;
}

// Prints as many decimals as the step needs, so neighbouring labels differ: a step of 0.5 gives
// one, 0.05 gives two, 1 or more none. The 1e-9 stops rounding in the logarithm from adding a
// decimal at 0.1. Six is the limit.
std::string number(double v, double step) {
    int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-libm::log10(step) - 1e-9));
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", std::min(decimals, 6), v);
    return b;
}

// Works on the source one character at a time, so the ampersands it writes are not escaped again.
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

// t1 must be above t0, since draw_panel divides by their difference.
struct Axis {
    double t0, t1;        // board time, ns
    double origin;        // board time shown as 0
    double unit;          // ns per unit shown
    const char* unit_name;
};

// A unit is taken from two of it upwards, so a span of 1.5e6 ns is still shown as 1500
// microseconds, while 2e6 ns is shown as 2 ms.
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
        // The first character takes two bytes in UTF-8, which Font::width counts as one.
        a.unit_name = "\xC2\xB5s";
    }
    return a;
}

// x and y are the top left corner in picture units, and y grows downwards as in SVG.
struct Frame {
    double x, y, w, h;
};

// Text sizes of a picture: the font shrinks on small pictures, so that
// labels keep apart, and widths are reckoned with the mean advance of a
// sans-serif character.
struct Font {
    double size;
    // An estimate, not a measurement: ten characters at size 12 count as 74.4 wide, or 84 in bold.
    double width(const std::string& text, bool bold = false) const {
        size_t chars = 0;
        for (unsigned char c : text) chars += (c & 0xC0) != 0x80;  // UTF-8: count characters, not bytes
        return static_cast<double>(chars) * size * (bold ? 0.7 : 0.62);
    }
};

// The tighter side decides. 960 by 600 gives 16 and 15, limited to 12; 300 by 200 gives 5 and 5,
// raised to 8.
Font font_for(uint32_t width, uint32_t height) {
    return Font{std::clamp(std::min(width / 60.0, height / 40.0), 8.0, 12.0)};
}

// Builds the picture as one growing string. Elements are painted in the order they are added, so
// later calls cover earlier ones, and finish() supplies the closing tag.
class Svg {
public:
    Svg(uint32_t width, uint32_t height, const Font& font) {
        char b[256];
        std::snprintf(b, sizeof b,
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\" "
                      "font-family=\"sans-serif\" font-size=\"%.1f\">\n",
                      width, height, width, height, font.size);
        text_ = b;
        // Has to be the first element, or the white background would hide what was drawn before
        // it.
        rect(0, 0, width, height, "#ffffff", "none");
    }

    void rect(double x, double y, double w, double h, const char* fill, const char* stroke) {
        printf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"%s\"/>\n", x, y, w, h,
               fill, stroke);
    }
    // extra is put into the tag unescaped, so it must be complete, well-formed attributes.
    void line(double x1, double y1, double x2, double y2, const char* stroke, const char* extra = "") {
        printf("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" %s/>\n", x1, y1, x2, y2, stroke,
               extra);
    }
    void label(double x, double y, const std::string& s, const char* anchor = "start", const char* extra = "") {
        printf("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" %s>", x, y, anchor, extra);
        // The text is appended directly instead of through printf, so its length is not bound by
        // that buffer and it gets escaped.
        text_ += escape(s) + "</text>\n";
    }
    void polyline(const std::vector<std::pair<double, double>>& pts, const char* colour) {
        if (pts.empty()) return;
        text_ += "<polyline fill=\"none\" stroke=\"";
        text_ += colour;
        text_ += "\" stroke-width=\"1.2\" stroke-linejoin=\"round\" points=\"";
        // Points are formatted one at a time into a small buffer, as a whole trace would not fit
        // in the one printf uses.
        char b[48];
        for (const auto& p : pts) {
            std::snprintf(b, sizeof b, "%.1f,%.1f ", p.first, p.second);
            text_ += b;
        }
        text_ += "\"/>\n";
    }
    std::string finish() { return text_ + "</svg>\n"; }

private:
    template <typename... A>
    void printf(const char* fmt, A... a) {
        // Output beyond 511 characters is cut off, so only short pieces may go through here.
        char b[512];
        std::snprintf(b, sizeof b, fmt, a...);
        text_ += b;
    }
    std::string text_;
};

// A panel's volts: the traces' extremes with a margin, and ticks that fit
// its height.
struct VoltScale {
    double lo = -1.0, hi = 1.0, step = 1.0;
    std::vector<double> ticks;
    // Turned upside down because SVG's y grows downwards: lo lands on the frame's bottom edge and
    // hi on its top.
    double y(const Frame& f, double v) const { return f.y + f.h - (v - lo) / (hi - lo) * f.h; }
    // The widest tick label; layout() reserves the left margin from it.
    double label_width(const Font& font) const {
        double w = 0;
        for (double v : ticks) w = std::max(w, font.width(number(v, step)));
        return w;
    }
};

VoltScale volt_scale(const std::vector<Trace>& traces, double height, const Font& font) {
    // Starts with the extremes crossed over. If no trace has a point they stay so, and the range
    // falls back to -1 to 1 V.
    double vmin = 1e300, vmax = -1e300;
    for (const Trace& t : traces)
        for (const Point& p : t.points) {
            vmin = std::min(vmin, p.volts);
            vmax = std::max(vmax, p.volts);
        }
    if (vmin > vmax) vmin = -1.0, vmax = 1.0;
    // The fixed minimum keeps hi above lo for a constant signal: a flat 1 V is shown from 0.95 to
    // 1.05.
    const double pad = std::max((vmax - vmin) * 0.08, 0.05);
    VoltScale s;
    s.lo = vmin - pad;
    s.hi = vmax + pad;
    // Allows one tick per 2.2 font sizes of height, but at least two: height 250 at size 12 asks
    // for up to 9.
    s.ticks = ticks(s.lo, s.hi, std::max(2, static_cast<int>(height / (font.size * 2.2))), &s.step);
    return s;
}

// Time ticks as many as their labels leave room for.
std::vector<double> time_ticks(const Axis& ax, double width, const Font& font, double* step) {
    // Converts the ends to the units shown, counted from the origin, so the ticks fall on round
    // numbers of what the reader sees.
    const double lo = (ax.t0 - ax.origin) / ax.unit, hi = (ax.t1 - ax.origin) / ax.unit;
    // Starts from one tick per six font sizes and asks for fewer until the labels fit, because the
    // label width is known only once the step is.
    for (int n = std::max(2, static_cast<int>(width / (font.size * 6))); n > 1; --n) {
        std::vector<double> t = ticks(lo, hi, n, step);
        double widest = 0;
        for (double u : t) widest = std::max(widest, font.width(number(u, *step)));
        // The right side is the distance between ticks in picture units. At width 840, size 12 and
        // a range of 10, the step is 1 and the distance 84, while a label "10" needs about 33.
        // Fewer than two ticks cannot collide.
        if (t.size() < 2 || widest + font.size * 1.5 <= width / (hi - lo) * *step) return t;
    }
    return ticks(lo, hi, 1, step);
}

// The title and the legend, in the row above the panel: the first title
// that leaves room for the full legend, else one beside names cut to the
// channel number.
struct Header {
    std::string title;
    bool short_names = false;
};

// The 2.5 font sizes per entry cover the line sample and gaps. draw_header moves by the same
// amount, so the two must change together.
double legend_width(const std::vector<Trace>& traces, const Font& font, bool short_names) {
    double w = 0;
    for (const Trace& t : traces)
        w += font.size * 2.5 + font.width(short_names ? t.name.substr(t.name.size() - 1) : t.name);
    return w;
}

Header header_for(const std::vector<std::string>& titles, const std::vector<Trace>& traces, double width,
                  const Font& font, bool short_names) {
    // Tries all titles with full names before cutting the names, so a shorter title is preferred
    // to a shorter legend. When short_names is already set, full names are not tried.
    for (bool cut : {short_names, true})
        for (const std::string& title : titles)
            if (font.width(title, true) + font.size + legend_width(traces, font, cut) <= width) return {title, cut};
    // Nothing fits, so the smallest combination is used even if it overlaps.
    return {titles.back(), true};
}

void draw_header(Svg& svg, const Frame& f, const Header& h, const std::vector<Trace>& traces, const Font& font) {
    const double baseline = f.y - font.size * 0.6;
    svg.label(f.x, baseline, h.title, "start", "font-weight=\"bold\"");
    double lx = f.x + f.w;
    // The legend is laid out from the right edge leftwards, so the traces are taken in reverse to
    // read in their own order.
    for (auto it = traces.rbegin(); it != traces.rend(); ++it) {
        const std::string name = h.short_names ? it->name.substr(it->name.size() - 1) : it->name;
        lx -= font.width(name) + font.size * 2.5;
        const double mid = baseline - font.size * 0.35;
        svg.line(lx, mid, lx + font.size, mid, it->colour, "stroke-width=\"2\"");
        svg.label(lx + font.size * 1.3, baseline, name);
    }
}

// header is left empty at first; draw() fills it once the layout has given the panel's width.
struct Panel {
    std::vector<std::string> titles;  // longest first
    std::vector<Trace> traces;
    std::string empty_note;           // shown when there is nothing to draw
    bool time_labels = false;
    Header header;
};

// Draws from back to front: frame, grid, header, traces, then the trigger line. A null trigger_ns
// means there is no trigger to mark.
void draw_panel(Svg& svg, const Frame& f, const Axis& ax, const Panel& p, const VoltScale& vs, const Font& font,
                const double* trigger_ns) {
    auto x_of = [&](double t) { return f.x + (t - ax.t0) / (ax.t1 - ax.t0) * f.w; };
    svg.rect(f.x, f.y, f.w, f.h, "#fafafa", "#888888");
    for (double v : vs.ticks) {
        const double y = vs.y(f, v);
        // The zero line is darker. The exact comparison works because ticks() stores 0.0 for it.
        svg.line(f.x, y, f.x + f.w, y, v == 0.0 ? "#bbbbbb" : "#e4e4e4");
        svg.label(f.x - font.size * 0.5, y + font.size * 0.35, number(v, vs.step), "end");
    }
    double tstep;
    for (double u : time_ticks(ax, f.w, font, &tstep)) {
        // Ticks are in shown units from the origin, so they are turned back into board time before
        // being placed.
        const double x = x_of(ax.origin + u * ax.unit);
        svg.line(x, f.y, x, f.y + f.h, "#e4e4e4");
        if (p.time_labels) svg.label(x, f.y + f.h + font.size * 1.3, number(u, tstep), "middle");
    }
    draw_header(svg, f, p.header, p.traces, font);
    bool drawn = false;
    for (const Trace& t : p.traces) {
        std::vector<std::pair<double, double>> pts;
        pts.reserve(t.points.size());
        for (const Point& pt : t.points) pts.push_back({x_of(pt.t_ns), vs.y(f, pt.volts)});
        drawn |= !pts.empty();
        svg.polyline(pts, t.colour);
    }
    // The note appears only if no trace had a point, and is left out where it would be wider than
    // the panel.
    if (!drawn && font.width(p.empty_note) <= f.w - font.size)
        svg.label(f.x + f.w / 2, f.y + f.h / 2 + font.size * 0.35, p.empty_note, "middle", "fill=\"#888888\"");
    if (trigger_ns && *trigger_ns >= ax.t0 && *trigger_ns <= ax.t1) {
        const double x = x_of(*trigger_ns);
        svg.line(x, f.y, x, f.y + f.h, "#2a9d3a", "stroke-width=\"1.5\" stroke-dasharray=\"5,4\"");
        // Beside the line, on the side with room.
        const bool right = x + font.size * 0.4 + font.width("trigger") <= f.x + f.w;
        svg.label(right ? x + font.size * 0.4 : x - font.size * 0.4, f.y + font.size * 1.2, "trigger",
                  right ? "start" : "end", "fill=\"#2a9d3a\"");
    }
}

// A number outside the limits is already in *out when this returns false; parse_request gives up
// at that point, so it is not used.
bool parse_size(const std::string& text, uint32_t* out) {
    return parse_u32(text, out) && *out >= kMinSize && *out <= kMaxSize;
}

// Only s is folded to lower case, so suffix must be given in lower case; ".PNG" then matches
// ".png".
bool ends_with(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    // Without this, s.size() - n would wrap round for a short name.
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
        // All options take a value, so a last word on its own is an error whatever it is. The
        // comma expression stores the status and then returns false.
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
    // Refused while still parsing, before the board is opened or a file is created.
    if (ends_with(r->out, ".png")) return *status = fail("only SVG pictures are drawn; name the file .svg"), false;
    return true;
}

// The time the buffers cover (0 at the trigger when there is one); before
// any capture, two periods of the slowest waveform the outputs play (a 1-2-5
// span, so at least two), up to now, or from board time 0 on a board younger
// than that; with nothing playing, one buffer's length at the decimation.
Axis plot_axis(const Board& board, const AcqStatus& s, const Signals& sig, bool triggered) {
    if (s.filled) {
        const double t1 = static_cast<double>(s.newest_ns);
        // n samples span n - 1 intervals: 1001 samples 8 ns apart cover 8000 ns. A single sample
        // would give no length at all, so a full buffer's length is used instead. The start is not
        // allowed before board time 0.
        const double t0 = std::max(0.0, t1 - (s.filled > 1 ? (s.filled - 1) : osc_map::kSamples) * s.sample_ns);
        const double trigger_ns = static_cast<double>(s.trigger_ns);
        // The trigger becomes the origin only if it lies inside the span; otherwise the left edge
        // does.
        return time_axis(t0, t1, triggered && trigger_ns >= t0 && trigger_ns <= t1 ? trigger_ns : t0);
    }
    double span = osc_map::kSamples * s.sample_ns;
    const double period = std::max(sig.output_period_ns(0), sig.output_period_ns(1));
    // A slowest period of 3 ms asks for 6 ms and gets 10 ms. A period of 0 leaves the buffer's
    // length in place.
    if (period > 0) span = nice_ceiling(2 * period);
    // Ends at now but not before span, so the start cannot be negative.
    const double t1 = std::max(static_cast<double>(board.now_ns()), span);
    return time_axis(t1 - span, t1, t1 - span);
}

std::string time_label(const Axis& ax, bool triggered, double width, const Font& font) {
    const std::string unit = std::string("time (") + ax.unit_name;
    char at[64];
    std::snprintf(at, sizeof at, ", 0 at board time %.6g s)", ax.origin / 1e9);
    const std::string full = triggered ? unit + ", 0 at the trigger)" : ax.origin == 0 ? unit + ")" : unit + at;
    // The explanation of the zero point is dropped, not cut, when it is too wide; the unit always
    // stays.
    return font.width(full) <= width ? full : unit + ")";
}

// Where the panels go: a title row above each, the time labels and the
// axis label below the lower one, the volt labels to the left. Heights are
// in rows of the font's size.
constexpr double kTopRows = 2.2, kGapRows = 2.6;
struct Layout {
    Frame outputs, inputs;
};

double panel_height(uint32_t height, const Font& font) {
    const double top = font.size * kTopRows, gap = font.size * kGapRows, bottom = font.size * 3.4;
    // The two panels share what the rows leave: 600 high at size 12 takes away 26.4, 31.2 and
    // 40.8, which leaves 250.8 each. Two font sizes are kept as a minimum.
    return std::max((height - top - gap - bottom) / 2, font.size * 2);
}

Layout layout(uint32_t width, const Font& font, double h, const VoltScale& out, const VoltScale& in) {
    // One margin, from the wider labels of the two panels, serves both, so equal times stand above
    // each other.
    const double left = std::max(out.label_width(font), in.label_width(font)) + font.size * 1.2;
    // Room on the right for half the last time label.
    const double w = std::max(width - left - font.size * 2, font.size * 4);
    Layout l;
    l.outputs = {left, font.size * kTopRows, w, h};
    l.inputs = {left, l.outputs.y + h + font.size * kGapRows, w, h};
    return l;
}

Panel output_panel(const Signals& sig, const Axis& ax, uint32_t columns) {
    Panel p;
    p.titles = {"Generator outputs (V)", "Outputs (V)"};
    for (int ch = 0; ch < 2; ++ch)
        p.traces.push_back({"out " + std::to_string(ch + 1), kColour[ch],
                            sampled(ax.t0, ax.t1, columns, [&](double t) { return sig.output_volts(ch, t); })});
    return p;
}

Panel buffer_panel(const Board& board, const AcqStatus& s, const volatile uint32_t* w, const Axis& ax,
                   uint32_t columns) {
    Panel p;
    char what[96];
    std::snprintf(what, sizeof what, "%" PRIu32 " samples, decimation %" PRIu32, s.filled, s.decimation);
    // Ordered from longest to shortest, because header_for takes the first that fits and falls
    // back on the last.
    p.titles = {std::string("Acquisition buffers (V): ") + (s.filled ? what : "empty"), "Acquisition buffers (V)",
                "Buffers (V)"};
    p.empty_note = "no samples since the last arming or reset";
    p.time_labels = true;
    for (int ch = 0; ch < 2; ++ch) {
        // kBuffer is a byte offset, while w counts 32-bit words.
        const volatile uint32_t* buf = w + osc_map::kBuffer[ch] / 4;
        p.traces.push_back({"in " + std::to_string(ch + 1), kColour[ch],
                            buffer_points(buf, s, input_scale(board, ch), ax.t0, ax.t1, columns)});
    }
    return p;
}

std::string draw(const Board& board, const AcqStatus& s, const volatile uint32_t* w, const PlotRequest& r) {
    const Font font = font_for(r.width, r.height);
    // An empty buffer shows no trigger, even if one was seen.
    const bool trig = s.trigger_seen && s.filled > 0;
    const double trigger_ns = static_cast<double>(s.trigger_ns);
    std::shared_ptr<const Signals> sig = signals_now(board);
    const Axis ax = plot_axis(board, s, *sig, trig);
    const uint32_t columns = r.width;  // at least one point a pixel, whatever the margins
    Panel outs = output_panel(*sig, ax, columns), ins = buffer_panel(board, s, w, ax, columns);
    // The order is fixed by what depends on what: the height decides the number of volt ticks,
    // their labels decide the left margin, and the margin decides the width the headers must fit.
    const double h = panel_height(r.height, font);
    const VoltScale out_scale = volt_scale(outs.traces, h, font), in_scale = volt_scale(ins.traces, h, font);
    const Layout l = layout(r.width, font, h, out_scale, in_scale);
    // Both legends name the channels alike.
    outs.header = header_for(outs.titles, outs.traces, l.outputs.w, font, false);
    ins.header = header_for(ins.titles, ins.traces, l.inputs.w, font, outs.header.short_names);
    // The inputs' longer titles may force short names after the outputs' header was chosen with
    // full ones, so that header is chosen again.
    if (ins.header.short_names) outs.header = header_for(outs.titles, outs.traces, l.outputs.w, font, true);
    Svg svg(r.width, r.height, font);
    draw_panel(svg, l.outputs, ax, outs, out_scale, font, trig ? &trigger_ns : nullptr);
    draw_panel(svg, l.inputs, ax, ins, in_scale, font, trig ? &trigger_ns : nullptr);
    svg.label(l.inputs.x + l.inputs.w / 2, l.inputs.y + l.inputs.h + font.size * 2.8,
              time_label(ax, trig, l.inputs.w, font), "middle");
    return svg.finish();
}

int run_plot(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error(kPlot);
    PlotRequest r;
    int status = 0;
    if (!parse_request(args, &r, &status)) return status;
    Board board;
    if (!open_board(args[0], &board)) return 2;
    // Comes before the status and buffers are read, so both describe the board after the ticks.
    run_ticks(board);
    AcqStatus s;
    if (!acquisition_status(board, &s)) return fail("the acquisition engine's state is unreadable");
    const volatile uint32_t* w = board.window(osc_map::kWindow);
    if (!w) return fail("cannot map the oscilloscope window");
    const std::string text = draw(board, s, w, r);
    // Opening empties an existing file, so this waits until the picture is complete; a failure
    // before this point leaves an earlier picture in place.
    std::ofstream file(r.out, std::ios::binary | std::ios::trunc);
    if (!file) return fail("cannot write " + r.out + ": " + std::strerror(errno));
    file << text;
    // Closing writes out what the stream still holds, so an error such as a full disk may show
    // only now and the stream is tested a second time.
    file.close();
    if (!file) return fail("cannot write " + r.out + ": " + std::strerror(errno));
    return 0;
}

}  // namespace
}  // namespace qzsim

QZSIM_REGISTER_VERB(Plot, qzsim::kPlot)
