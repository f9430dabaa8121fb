// Square minimum and maximum filters (van Herk / Gil-Werman, separable).
#include <algorithm>
#include <functional>
#include <vector>

#include "raster/filters.h"

namespace velkin::raster {

namespace {

// One line of n samples (already contiguous in `x`): out[i] = best over the
// window [i - size / 2, i + size - 1 - size / 2] cut to [0, n). The line is
// cut into blocks of `size`; g holds the best from each block's start, h the
// best up to each block's end, so a whole window (exactly `size` long) is the
// better of h at its first and g at its last sample. Windows cut by an end of
// the line are running bests from that end.
template <class T, class Better>
void rank_line(const T* x, T* out, int n, int size, std::vector<T>& g, std::vector<T>& h, Better better) {
    auto pick = [&](T a, T b) { return better(a, b) ? a : b; };
    if (size == 1 || n == 0) {
        std::copy(x, x + n, out);
        return;
    }
    const int before = size / 2, after = size - 1 - size / 2;
    // Outputs whose window is cut on the left: [0, first_whole); on the
    // right: [end_whole, n).
    const int first_whole = std::min(n, before), end_whole = std::max(first_whole, n - after);
    if (first_whole < end_whole) {
        g.resize(n);
        h.resize(n);
        for (int b = 0; b < n; b += size) {
            const int e = std::min(n, b + size);
            g[b] = x[b];
            for (int i = b + 1; i < e; ++i) g[i] = pick(x[i], g[i - 1]);
            h[e - 1] = x[e - 1];
            for (int i = e - 2; i >= b; --i) h[i] = pick(x[i], h[i + 1]);
        }
        for (int i = first_whole; i < end_whole; ++i) out[i] = pick(h[i - before], g[i + after]);
    }
    // Left end: the window is [0, i + after] (and cut on the right too when
    // the line is shorter than the window).
    {
        T run = x[0];
        int reached = 0;
        for (int i = 0; i < first_whole; ++i) {
            const int hi = std::min(n - 1, i + after);
            for (; reached < hi;) run = pick(x[++reached], run);
            out[i] = run;
        }
    }
    // Right end: the window is [i - before, n - 1].
    {
        T run = x[n - 1];
        int reached = n - 1;
        for (int i = n - 1; i >= end_whole; --i) {
            const int lo = std::max(0, i - before);
            for (; reached > lo;) run = pick(x[--reached], run);
            out[i] = run;
        }
    }
}

constexpr int STRIP = 64;  // columns gathered at a time for the vertical pass

template <class T, class Better>
Image<T> rank_filter(const Image<T>& in, int size, Better better) {
    if (size < 1) throw core::ValueError("filter size must be at least 1");
    Image<T> out(in.height(), in.width(), in.channels());
    const int h = in.height(), w = in.width(), ch = in.channels();
    if (in.empty()) return out;
    if (size == 1) return in;
    std::vector<T> g, hh;
    // Rows: each channel of each row is one line.
    {
        std::vector<T> line(w), res(w);
        for (int r = 0; r < h; ++r) {
            const T* src = in.row(r);
            T* dst = out.row(r);
            if (ch == 1) {
                rank_line(src, dst, w, size, g, hh, better);
                continue;
            }
            for (int k = 0; k < ch; ++k) {
                for (int c = 0; c < w; ++c) line[c] = src[(std::size_t)c * ch + k];
                rank_line(line.data(), res.data(), w, size, g, hh, better);
                for (int c = 0; c < w; ++c) dst[(std::size_t)c * ch + k] = res[c];
            }
        }
    }
    // Columns: every element column of the row-major image is one line; a
    // strip of them is gathered into contiguous lines and written back.
    const std::size_t len = (std::size_t)w * ch;
    std::vector<T> lines((std::size_t)STRIP * h), res(h);
    for (std::size_t c0 = 0; c0 < len; c0 += STRIP) {
        const int nc = (int)std::min<std::size_t>(STRIP, len - c0);
        for (int r = 0; r < h; ++r) {
            const T* src = out.row(r) + c0;
            for (int j = 0; j < nc; ++j) lines[(std::size_t)j * h + r] = src[j];
        }
        for (int j = 0; j < nc; ++j) {
            T* line = lines.data() + (std::size_t)j * h;
            rank_line(line, res.data(), h, size, g, hh, better);
            std::copy(res.begin(), res.end(), line);
        }
        for (int r = 0; r < h; ++r) {
            T* dst = out.row(r) + c0;
            for (int j = 0; j < nc; ++j) dst[j] = lines[(std::size_t)j * h + r];
        }
    }
    return out;
}

template <class T, class Better>
void rank_filter1d(const T* in, std::ptrdiff_t in_stride, T* out, std::ptrdiff_t out_stride, int n, int size,
                   Better better) {
    if (size < 1) throw core::ValueError("filter size must be at least 1");
    if (n <= 0) return;
    std::vector<T> line(n), res(n), g, h;
    for (int i = 0; i < n; ++i) line[i] = in[i * in_stride];
    rank_line(line.data(), res.data(), n, size, g, h, better);
    for (int i = 0; i < n; ++i) out[i * out_stride] = res[i];
}

}  // namespace

template <class T>
Image<T> minimum_filter(const Image<T>& in, int size) {
    return rank_filter(in, size, std::less<T>());
}

template <class T>
Image<T> maximum_filter(const Image<T>& in, int size) {
    return rank_filter(in, size, std::greater<T>());
}

template <class T>
void minimum_filter1d(const T* in, std::ptrdiff_t in_stride, T* out, std::ptrdiff_t out_stride, int n, int size) {
    rank_filter1d(in, in_stride, out, out_stride, n, size, std::less<T>());
}

template <class T>
void maximum_filter1d(const T* in, std::ptrdiff_t in_stride, T* out, std::ptrdiff_t out_stride, int n, int size) {
    rank_filter1d(in, in_stride, out, out_stride, n, size, std::greater<T>());
}

#define VELKIN_RANK_FILTERS(T)                                                                          \
    template Image<T> minimum_filter<T>(const Image<T>&, int);                                         \
    template Image<T> maximum_filter<T>(const Image<T>&, int);                                         \
    template void minimum_filter1d<T>(const T*, std::ptrdiff_t, T*, std::ptrdiff_t, int, int);          \
    template void maximum_filter1d<T>(const T*, std::ptrdiff_t, T*, std::ptrdiff_t, int, int);

VELKIN_RANK_FILTERS(std::uint8_t)
VELKIN_RANK_FILTERS(std::int32_t)
VELKIN_RANK_FILTERS(float)
VELKIN_RANK_FILTERS(double)

#undef VELKIN_RANK_FILTERS

}  // namespace velkin::raster
