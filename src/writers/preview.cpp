/*
 * Paints filled outlines into an RGB image in memory and encodes such an image as JPEG or TIFF
 * bytes. For each shape in turn, render has _polylines and flatten turn the subpaths into directed
 * pixel edges, cuts the shape's bounds into horizontal bands, gets the covered fraction of the
 * pixels from _coverage and blends the fill over what earlier shapes left. Shape order therefore
 * decides the picture. Positions stay exact integers until they are scaled to pixels, so
 * neighbouring edges meet at identical vertices.
 */
#include "writers/preview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "imageio/encode.h"
#include "writers/pathdata.h"

namespace velkin::writers {

namespace {

struct IPoint {
    std::int64_t x = 0, y = 0;
};

// The end point is not stored: each command appends one point, so it is entry start + 1 of the
// point list.
struct Curve {
    std::size_t start = 0;  // index of the curve's start in the point list
    IPoint c1, c2;          // absolute control points, hundredths
};

struct DPoint {
    double x = 0.0, y = 0.0;
};

// The flattened ring of one drawing command list, appended to `ring`.
void flatten(const CommandList& cmds, double k, std::vector<DPoint>& ring) {
    std::vector<IPoint> pts;
    std::vector<Curve> curves;
    IPoint cur{cmds[0].values[0], cmds[0].values[1]};
    pts.push_back(cur);
    // Starts after the "M", already taken into cur, and stops before the closing "z", which adds
    // no point.
    for (std::size_t i = 1; i + 1 < cmds.size(); ++i) {
        const PathCommand& c = cmds[i];
        const auto v = c.values;
        if (c.letter == 'h') {
            cur.x += v[0];
        } else if (c.letter == 'v') {
            cur.y += v[0];
        } else if (c.letter == 'l') {
            cur.x += v[0];
            cur.y += v[1];
        } else {
            // Control points are offsets from the command's start, so they must be computed before
            // cur moves on. That start is the last point pushed, hence pts.size() - 1.
            curves.push_back(Curve{pts.size() - 1, {cur.x + v[0], cur.y + v[1]}, {cur.x + v[2], cur.y + v[3]}});
            cur.x += v[4];
            cur.y += v[5];
        }
        pts.push_back(cur);
    }
    std::vector<DPoint> P(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) P[i] = {(double)pts[i].x * k, (double)pts[i].y * k};

    ring.clear();
    std::size_t prev = 0;
    for (const Curve& cv : curves) {
        // Copies the line vertices up to and including the curve's start. The curve's end is left
        // to the next round or the final loop, so a joint between two curves is pushed once.
        for (std::size_t i = prev; i <= cv.start; ++i) ring.push_back(P[i]);
        const DPoint p0 = P[cv.start], p3 = P[cv.start + 1];
        const DPoint p1{(double)cv.c1.x * k, (double)cv.c1.y * k};
        const DPoint p2{(double)cv.c2.x * k, (double)cv.c2.y * k};
        const double ax = p0.x - 2.0 * p1.x + p2.x, ay = p0.y - 2.0 * p1.y + p2.y;
        const double bx = p1.x - 2.0 * p2.x + p3.x, by = p1.y - 2.0 * p2.y + p3.y;
        const double dd = std::max(std::sqrt(ax * ax + ay * ay), std::sqrt(bx * bx + by * by));
        // With dd = 30 pixels and a tolerance of 0.1 this is sqrt(225) = 15 pieces.
        const double pieces = std::ceil(std::sqrt(0.75 * dd / FLAT_TOL));
        int n = 512;
        // The limit is tested in double, so a huge count is never cast to int. A cubic with dd = 0
        // gives 0 pieces and is raised to 1, a single straight edge.
        if (!(pieces >= 512.0)) n = pieces >= 1.0 ? (int)pieces : 1;  // NaN cannot arise from finite points
        // Interior points only; both end points come from P, unchanged by the curve formula.
        for (int j = 1; j < n; ++j) {
            const double t = (double)j / (double)n, u = 1.0 - t;
            const double u3 = u * u * u, t3 = t * t * t;
            const double b1 = (3.0 * u) * u * t, b2 = (3.0 * u) * t * t;
            ring.push_back({u3 * p0.x + b1 * p1.x + b2 * p2.x + t3 * p3.x, u3 * p0.y + b1 * p1.y + b2 * p2.y + t3 * p3.y});
        }
        prev = cv.start + 1;
    }
    for (std::size_t i = prev; i < P.size(); ++i) ring.push_back(P[i]);
}

int hex_byte(const std::string& fill, std::size_t at) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The size test keeps substr from throwing its own out_of_range. A missing or half pair leaves
    // a digit at -1 and ends in the ValueError, while "1F" gives 1 * 16 + 15 = 31.
    const std::string piece = fill.size() > at ? fill.substr(at, 2) : std::string();
    const int hi = piece.size() == 2 ? digit(piece[0]) : -1;
    const int lo = piece.size() == 2 ? digit(piece[1]) : -1;
    if (hi < 0 || lo < 0) throw core::ValueError("invalid literal for int() with base 16: '" + piece + "'");
    return hi * 16 + lo;
}

// A preview side in pixels: max(1, round(v)), halves to even.
int preview_side(double v) {
    const std::int64_t n = core::round_to_int64_checked(v);
    // Must come before the narrowing cast, which could not hold a larger side.
    if (n > std::numeric_limits<int>::max())
        throw core::MemoryError("preview of " + std::to_string(n) + " pixels on one side does not fit in memory");
    return (int)std::max<std::int64_t>(1, n);
}

}  // namespace

// For 1000 x 500 units, 16 megapixels and a longest side of 8000, the budget allows sqrt(32) =
// 5.66 and the side allows 8, so 5.66 is returned.
double preview_scale(double width, double height, double mp, int max_side) {
    const double area = width * height;
    if (area == 0.0) throw core::ZeroDivisionError("float division by zero");
    const double q = mp * 1000000.0 / area;
    // Reached when the area or the budget is negative; std::sqrt would return NaN instead of
    // raising.
    if (q < 0.0) throw core::ValueError("math domain error");
    const double s1 = std::sqrt(q);
    const double side = std::max(width, height);
    if (side == 0.0) throw core::ZeroDivisionError("float division by zero");
    const double s2 = (double)max_side / side;
    return std::min(s1, s2);
}

EdgeList _polylines(std::span<const Subpath> subpaths, double scale) {
    EdgeList edges;
    const double k = scale / 100.0;
    // Both buffers live outside the loop so that their storage is reused from subpath to subpath.
    CommandList cmds;
    std::vector<DPoint> ring;
    for (const Subpath& sp : subpaths) {
        _commands(sp.start, sp.segs, cmds);
        if (!_draws(cmds)) continue;
        flatten(cmds, k, ring);
        const std::size_t m = ring.size();
        for (std::size_t j = 0; j < m; ++j) {
            // The modulo closes the ring: three vertices give the edges 0-1, 1-2 and 2-0. The
            // winding count in _coverage depends on this closure.
            const DPoint a = ring[j], b = ring[(j + 1) % m];
            edges.push_back(Edge{a.x, a.y, b.x, b.y});
        }
    }
    return edges;
}

// Finds where edges cross the sample lines, sorts the crossings, and turns each inside stretch
// between two neighbours into a few entries of a difference table. A running sum over each row
// then gives the coverage, so the cost of a span does not grow with its width.
std::vector<float> _coverage(std::span<const Edge> edges, bool evenodd, int x0, int y0, int w, int h) {
    if (w < 1 || h < 1) throw core::ValueError("coverage box must be at least 1 x 1");
    std::vector<float> out((std::size_t)w * (std::size_t)h, 0.0f);

    struct Crossing {
        // Sample line number counted from image row 0, not from the box; d is +1 for an edge
        // running down and -1 for one running up.
        std::int64_t j;
        double xs;
        int d;
    };
    std::vector<Crossing> xs;
    const double line_lo = 8.0 * (double)y0, line_hi = 8.0 * ((double)y0 + (double)h);
    for (const Edge& e : edges) {
        const int d = e.y1 > e.y0 ? 1 : -1;
        const double lo = std::min(e.y0, e.y1), hi = std::max(e.y0, e.y1);
        const double j0d = std::max(std::ceil(8.0 * lo - 0.5), line_lo);
        const double j1d = std::min(std::ceil(8.0 * hi - 0.5), line_hi);
        if (!(j1d > j0d)) continue;  // no sample line crossed (NaN included)
        const auto j0 = (std::int64_t)j0d, j1 = (std::int64_t)j1d;
        for (std::int64_t j = j0; j < j1; ++j) {
            const double x = e.x0 + (((double)j + 0.5) / 8.0 - e.y0) / (e.y1 - e.y0) * (e.x1 - e.x0);
            xs.push_back(Crossing{j, x, d});
        }
    }
    if (xs.empty()) return out;
    std::stable_sort(xs.begin(), xs.end(), [](const Crossing& a, const Crossing& b) {
        return a.j != b.j ? a.j < b.j : a.xs < b.xs;
    });

    // A span may end at b = w, which writes slots w and w + 1; the two spare slots take them
    // without touching the next row.
    const std::size_t stride = (std::size_t)w + 2;
    std::vector<double> slots(stride * (std::size_t)h, 0.0);
    std::int64_t wind = 0;
    const double wd = (double)w;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        // The count is not reset per line. Closed rings cross a line as often down as up, so it
        // returns to 0 by itself, provided the caller left out no edge that overlaps these rows,
        // even one beside the box.
        wind += xs[i].d;
        const bool inside = evenodd ? (wind % 2 != 0) : (wind != 0);
        if (!inside || xs[i].j != xs[i + 1].j) continue;
        // Crossings beside the box still count for the winding; only the span is clipped, and one
        // wholly outside shrinks to nothing.
        const double a = std::clamp(xs[i].xs - (double)x0, 0.0, wd);
        const double b = std::clamp(xs[i + 1].xs - (double)x0, 0.0, wd);
        if (!(b > a)) continue;
        const std::int64_t row = core::floordiv(xs[i].j, std::int64_t{8}) - y0;
        const double fa = std::floor(a), fb = std::floor(b);
        const std::size_t base = (std::size_t)row * stride;
        const auto ia = (std::size_t)fa, ib = (std::size_t)fb;
        // A span from 1.25 to 3.5 adds 0.75, 0.25, -0.5 and -0.5 to slots 1 to 4. Their running
        // sum 0.75, 1, 0.5, 0 is the covered width of each pixel.
        slots[base + ia] += 1.0 - (a - fa);
        slots[base + ia + 1] += a - fa;
        slots[base + ib] += (b - fb) - 1.0;
        slots[base + ib + 1] += -(b - fb);
    }
    for (int r = 0; r < h; ++r) {
        float acc = 0.0f;
        const double* s = slots.data() + (std::size_t)r * stride;
        float* o = out.data() + (std::size_t)r * (std::size_t)w;
        for (int c = 0; c < w; ++c) {
            acc += (float)s[c];
            // A pixel covered on all 8 lines sums to 8, and 0.125 brings that to 1. The clamp
            // removes small rounding excess.
            o[c] = std::clamp(acc * 0.125f, 0.0f, 1.0f);
        }
    }
    return out;
}

raster::Image<std::uint8_t> render(std::span<const SvgShape> shapes, double width, double height, double scale,
                                   std::array<std::uint8_t, 3> background) {
    const int W = preview_side(width * scale), H = preview_side(height * scale);
    raster::Image<std::uint8_t> img(H, W, 3);
    for (std::size_t i = 0; i < img.size(); i += 3) {
        img[i] = background[0];
        img[i + 1] = background[1];
        img[i + 2] = background[2];
    }

    EdgeList band;
    for (const SvgShape& shape : shapes) {
        core::check_interrupt();  // a preview of a trace stops with it
        EdgeList edges = _polylines(shape.subpaths, scale);
        // Horizontal edges cross no sample line, and their end points remain in the bounds through
        // the neighbouring edges. A shape left with no edges is skipped before its fill is read.
        std::erase_if(edges, [](const Edge& e) { return e.y0 == e.y1; });
        if (edges.empty()) continue;
        // Counts by the same test that _polylines applies, so a subpath that draws nothing cannot
        // switch the shape to even-odd.
        std::size_t rings = 0;
        for (const Subpath& sp : shape.subpaths)
            if (drawable(sp)) ++rings;
        const bool evenodd = rings > 1;

        double lx = std::numeric_limits<double>::infinity(), hx = -lx, ly = lx, hy = -lx;
        for (const Edge& e : edges) {
            lx = std::min({lx, e.x0, e.x1});
            hx = std::max({hx, e.x0, e.x1});
            ly = std::min({ly, e.y0, e.y1});
            hy = std::max({hy, e.y0, e.y1});
        }
        // In doubles first: the bounds may lie far outside the image.
        const double xmin_d = std::max(0.0, std::floor(lx)), xmax_d = std::min((double)W, std::ceil(hx) + 1.0);
        const double ymin_d = std::max(0.0, std::floor(ly)), ymax_d = std::min((double)H, std::ceil(hy) + 1.0);
        // Past this test the bounds lie within the image, so the casts to int fit. It also comes
        // before the fill is parsed, so a shape outside the image never raises for its colour.
        if (!(xmax_d > xmin_d) || !(ymax_d > ymin_d)) continue;
        const int xmin = (int)xmin_d, xmax = (int)xmax_d, ymin = (int)ymin_d, ymax = (int)ymax_d;

        const int fr = hex_byte(shape.fill, 1), fg = hex_byte(shape.fill, 3), fb = hex_byte(shape.fill, 5);
        const float ff[3] = {(float)fr, (float)fg, (float)fb};
        const std::uint8_t f8[3] = {(std::uint8_t)fr, (std::uint8_t)fg, (std::uint8_t)fb};

        // Bands keep the coverage buffers to at most BAND rows, whatever the shape's height.
        for (int top = ymin; top < ymax; top += BAND) {
            const int bot = std::min(ymax, top + BAND);
            band.clear();
            for (const Edge& e : edges) {
                const double lo = std::min(e.y0, e.y1), hi = std::max(e.y0, e.y1);
                // An edge goes into every band it overlaps: with bands from row 0, one from y = 60
                // to 130 lands in those at 0, 64 and 128. Edges are not filtered by x, since the
                // winding needs them.
                if (hi > (double)top && lo < (double)bot) band.push_back(e);
            }
            if (band.empty()) continue;
            const int bw = xmax - xmin, bh = bot - top;
            const std::vector<float> cov = _coverage(band, evenodd, xmin, top, bw, bh);
            for (int r = 0; r < bh; ++r) {
                std::uint8_t* px = img.row(top + r) + (std::size_t)xmin * 3;
                const float* cr = cov.data() + (std::size_t)r * (std::size_t)bw;
                for (int c = 0; c < bw; ++c, px += 3) {
                    const float a = cr[c];
                    if (a >= 1.0f) {
                        px[0] = f8[0];
                        px[1] = f8[1];
                        px[2] = f8[2];
                    } else if (a > 0.0f) {
                        for (int k = 0; k < 3; ++k) {
                            const float p = (float)px[k];
                            // The added 0.5 makes the truncating cast round to nearest: black at a
                            // = 0.25 over 255 gives 191.75, stored as 191.
                            const float v = std::clamp(p + (ff[k] - p) * a + 0.5f, 0.0f, 255.0f);
                            px[k] = (std::uint8_t)v;
                        }
                    }
                }
            }
        }
    }
    return img;
}

// An exception and an empty profile both become "none", so a missing profile does not stop the
// JPEG from being encoded.
std::optional<std::vector<std::uint8_t>> _srgb_icc() {
    try {
        std::vector<std::uint8_t> p = imageio::srgb_icc_profile();
        if (p.empty()) return std::nullopt;
        return p;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> jpeg_bytes(const raster::Image<std::uint8_t>& img, int quality) {
    imageio::JpegOptions opt;
    opt.quality = quality;
    opt.dpi = 300.0;
    if (auto icc = _srgb_icc()) opt.icc_profile = std::move(*icc);
    return imageio::encode_jpeg(img, opt);
}

std::vector<std::uint8_t> tiff_bytes(const raster::Image<std::uint8_t>& img) {
    return imageio::encode_tiff_rgb(img);
}

}  // namespace velkin::writers
