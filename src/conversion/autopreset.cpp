/*
 * Measures how much of a picture's colour change is gradual and turns that share into a preset
 * name. Data runs one way: the decoded picture is flattened onto white, reduced if large, median
 * filtered and cut to a small palette, then neighbouring pixels are compared by palette index.
 * Only pairs with different indices need a colour distance, taken between palette entries in
 * L*a*b*. Nothing is kept between calls, and the steps build on each other, so reordering them
 * changes the share that is compared with SOFT_SHARE.
 */
#include "conversion/autopreset.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/errors.h"
#include "imageio/codec.h"
#include "raster/resample.h"

namespace velkin::conversion {

namespace {

// The linear branch avoids the cube root's steep slope near zero and meets it at the threshold,
// both giving about 0.2069. Its offset is 16/116, so black comes out with L* = 0.
double lab_f(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 0.13793103448275862; }

double linearise(double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; }

// Straight-alpha RGBA composited over opaque white, in the integer
// arithmetic of the usual 8-bit source-over (7 fractional bits, the
// shift-based division by 255), alpha dropped.
raster::Image<std::uint8_t> over_white(const raster::Image<std::uint8_t>& rgba) {
    raster::Image<std::uint8_t> rgb(rgba.height(), rgba.width(), 3);
    const std::size_t n = rgba.pixels();
    const std::uint8_t* s = rgba.data();
    std::uint8_t* d = rgb.data();
    for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
        const std::uint32_t a = s[3];
        // The two weights add up to 255 << 7, so t stays below 2^24 and cannot overflow. Black at
        // alpha 128 gives t = 4161664 and ends as 127; alpha 0 gives exactly 255.
        const std::uint32_t coef1 = a << 7, coef2 = (255u - a) << 7;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t t = (std::uint32_t)s[k] * coef1 + 255u * coef2 + (0x80u << 7);
            d[k] = (std::uint8_t)((((t >> 8) + t) >> 8) >> 7);
        }
    }
    return rgb;
}

// Red sits in the highest byte, so sorting keys orders by red, then green, then blue. channel_of
// undoes the packing with 0 for red.
std::uint32_t key_of(const std::uint8_t* p) { return ((std::uint32_t)p[0] << 16) | ((std::uint32_t)p[1] << 8) | p[2]; }
int channel_of(std::uint32_t key, int ch) { return (int)((key >> (16 - 8 * ch)) & 0xFF); }

}  // namespace

std::array<double, 3> _lab(const std::array<double, 3>& rgb) {
    const double r = linearise(rgb[0] / 255.0), g = linearise(rgb[1] / 255.0), b = linearise(rgb[2] / 255.0);
    // Dividing by the white point brings white to about 1 on each axis, which leaves a* and b*
    // near 0 for greys.
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 1.0;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

namespace detail {

std::pair<int, int> analysis_size(int w, int h) {
    if (w <= SIDE && h <= SIDE) return {w, h};
    const double aspect = (double)w / (double)h;
    auto pick = [](double number, auto key) {
        const double lo = std::floor(number), hi = std::ceil(number);
        const double best = key(hi) < key(lo) ? hi : lo;  // ties keep the lower one
        return std::max(1, (int)best);
    };
    // The left side is 1, so portrait and square pictures take this branch. For 1000 x 333 the
    // other one is used: 640 / 3.003 is 213.1, and 213 keeps the aspect closer than 214.
    if ((double)SIDE / (double)SIDE >= aspect) {  // the height limits
        const int nw = pick((double)SIDE * aspect, [&](double n) { return std::fabs(aspect - n / SIDE); });
        return {nw, SIDE};
    }
    // A height of 0 is a possible floor for very wide pictures; the guard avoids dividing by it,
    // and pick then raises the result to 1.
    const int nh = pick((double)SIDE / aspect,
                        [&](double n) { return n == 0.0 ? 0.0 : std::fabs(aspect - (double)SIDE / n); });
    return {SIDE, nh};
}

raster::Image<std::uint8_t> median3(const raster::Image<std::uint8_t>& img) {
    const int h = img.height(), w = img.width(), ch = img.channels();
    raster::Image<std::uint8_t> out(h, w, ch);
    std::uint8_t win[9];
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            for (int k = 0; k < ch; ++k) {
                int n = 0;
                for (int dr = -1; dr <= 1; ++dr) {
                    const int rr = std::clamp(r + dr, 0, h - 1);
                    for (int dc = -1; dc <= 1; ++dc) win[n++] = img(rr, std::clamp(c + dc, 0, w - 1), k);
                }
                // Only the fifth smallest of the nine values is needed, so a full sort is not. The
                // window is refilled for each channel, and the result goes to a separate image
                // because later windows still read the unfiltered pixels.
                std::nth_element(win, win + 4, win + 9);
                out(r, c, k) = win[4];
            }
        }
    }
    return out;
}

// Box numbers are stored in one byte, so `colours` has to stay within 256; soft_share asks for 32.
Quantised median_cut(const raster::Image<std::uint8_t>& rgb, int colours) {
    if (rgb.channels() != 3) throw core::ValueError("median cut needs an RGB picture");
    if (colours < 1) throw core::ValueError("median cut needs at least one colour");
    const std::size_t n = rgb.pixels();
    Quantised q;
    q.index = raster::Image<std::uint8_t>(rgb.height(), rgb.width(), 1);
    // An empty picture gets an empty palette, and step_share then finds no pairs and returns 0.
    if (n == 0) return q;

    // Distinct colours with their pixel counts, in key order.
    std::vector<std::uint32_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = key_of(rgb.data() + 3 * i);
    std::sort(keys.begin(), keys.end());
    struct Entry {
        std::uint32_t key;
        std::uint64_t count;
    };
    std::vector<Entry> entries;
    for (std::uint32_t k : keys) {
        if (!entries.empty() && entries.back().key == k) ++entries.back().count;
        else entries.push_back({k, 1});
    }

    struct Cut {
        std::size_t begin, end;
        std::uint64_t pixels;
    };
    // Each box is a half-open range of `entries`; together the boxes cover it without gaps, and
    // their pixel counts add up to n.
    std::vector<Cut> boxes = {{0, entries.size(), n}};
    while ((int)boxes.size() < colours) {
        // boxes.size() stands for "none found". Boxes with a single colour are passed over, so a
        // picture with five colours stops at five boxes. On equal counts the earlier box wins.
        std::size_t best = boxes.size();
        for (std::size_t b = 0; b < boxes.size(); ++b)
            if (boxes[b].end - boxes[b].begin > 1 && (best == boxes.size() || boxes[b].pixels > boxes[best].pixels))
                best = b;
        if (best == boxes.size()) break;
        // A copy, because boxes[best] is overwritten with the left half before the right half is
        // worked out from the old end and count.
        const Cut box = boxes[best];
        int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
        for (std::size_t i = box.begin; i < box.end; ++i)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], channel_of(entries[i].key, k));
                hi[k] = std::max(hi[k], channel_of(entries[i].key, k));
            }
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
        // Sorting stays inside this box's range, so the ranges of the other boxes remain valid.
        std::stable_sort(entries.begin() + (std::ptrdiff_t)box.begin, entries.begin() + (std::ptrdiff_t)box.end,
                         [axis](const Entry& a, const Entry& b) { return channel_of(a.key, axis) < channel_of(b.key, axis); });
        // The first cut at which at least half of the box's pixels lie before it,
        // keeping a colour on either side.
        std::uint64_t acc = 0;
        std::size_t split = box.begin + 1;
        // Stopping before the last entry keeps the right half non-empty. Counts 5, 1, 4 split
        // after the first colour; counts 1, 1, 8 never reach half in the loop and split after the
        // second.
        for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
            acc += entries[i].count;
            split = i + 1;
            if (2 * acc >= box.pixels) break;
        }
        std::uint64_t left = 0;
        for (std::size_t i = box.begin; i < split; ++i) left += entries[i].count;
        boxes[best] = {box.begin, split, left};
        boxes.insert(boxes.begin() + (std::ptrdiff_t)best + 1, Cut{split, box.end, box.pixels - left});
    }

    // Box colours (pixel means, halves up) and the colour -> index table.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> lookup;
    lookup.reserve(entries.size());
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
            for (int k = 0; k < 3; ++k) sum[k] += (std::uint64_t)channel_of(entries[i].key, k) * entries[i].count;
            lookup.emplace_back(entries[i].key, (std::uint8_t)b);
        }
        // Never zero, since every box holds at least one colour that occurs in the picture.
        const std::uint64_t cnt = boxes[b].pixels;
        q.palette.push_back({(std::uint8_t)((sum[0] + cnt / 2) / cnt), (std::uint8_t)((sum[1] + cnt / 2) / cnt),
                             (std::uint8_t)((sum[2] + cnt / 2) / cnt)});
    }
    // The splits have reordered `entries` by various channels, so the table needs its own sort by
    // key for the binary search.
    std::sort(lookup.begin(), lookup.end());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = key_of(rgb.data() + 3 * i);
        // Index 0 makes this the smallest possible pair for the key, so the search lands on the
        // key's only row. Every pixel's colour was counted above, so that row exists.
        const auto it = std::lower_bound(lookup.begin(), lookup.end(), std::make_pair(k, std::uint8_t{0}));
        q.index[i] = it->second;
    }
    return q;
}

double step_share(const raster::Image<std::uint8_t>& index, const std::vector<std::array<double, 3>>& lab) {
    const int h = index.height(), w = index.width();
    std::uint64_t clear = 0, soft = 0;
    auto count = [&](std::uint8_t a, std::uint8_t b) {
        // Pixels in the same box are no step at all, which also means flat areas do not dilute the
        // share.
        if (a == b) return;
        if (a >= lab.size() || b >= lab.size()) throw core::IndexError("palette index out of range");
        const double d0 = lab[a][0] - lab[b][0], d1 = lab[a][1] - lab[b][1], d2 = lab[a][2] - lab[b][2];
        const double d = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
        if (d > 4.0) {
            ++clear;
            // Soft pairs are counted among the clear ones, so the share stays between 0 and 1: 4
            // soft out of 10 clear gives 0.4, enough for an illustration.
            if (d < 20.0) ++soft;
        }
    };
    for (int r = 0; r < h; ++r)
        for (int c = 0; c + 1 < w; ++c) count(index(r, c), index(r, c + 1));
    for (int r = 0; r + 1 < h; ++r)
        for (int c = 0; c < w; ++c) count(index(r, c), index(r + 1, c));
    return (double)soft / (double)std::max<std::uint64_t>(1, clear);
}

double step_share(const Quantised& q) {
    std::vector<std::array<double, 3>> lab;
    // Matches the 32 colours soft_share asks for. Pairs using an index beyond the converted rows
    // end in the IndexError above.
    for (std::size_t i = 0; i < q.palette.size() && i < 32; ++i)
        lab.push_back(_lab({(double)q.palette[i][0], (double)q.palette[i][1], (double)q.palette[i][2]}));
    return step_share(q.index, lab);
}

}  // namespace detail

double soft_share(const std::filesystem::path& src) {
    raster::Image<std::uint8_t> rgb = over_white(imageio::decode_file(src).rgba);
    const auto [w, h] = detail::analysis_size(rgb.width(), rgb.height());
    // Transparency is already gone here, so the filter blends only visible colours. A picture that
    // fits keeps its exact pixels.
    if (w != rgb.width() || h != rgb.height()) rgb = raster::resample(rgb, w, h, raster::ResampleFilter::Lanczos3);
    return detail::step_share(detail::median_cut(detail::median3(rgb), 32));
}

std::string choose(const std::filesystem::path& src) {
    try {
        return soft_share(src) >= SOFT_SHARE ? "illustration" : "icon";
    } catch (const std::exception&) {
        return "icon";
    }
}

}  // namespace velkin::conversion
