// Small label images and colour pictures for the cleanup pass tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "raster/image.h"
#include "tracing/cleanup/common.h"
#include "tracing/palette/lab_image.h"

namespace cleanup_test {

using velkin::raster::ImageF;
using velkin::tracing::Rgb;
using velkin::tracing::cleanup::LabelImage;

// One row of text per picture row; a digit is a label 0..9, a letter A..Z
// the label 10..35.
inline LabelImage labels_from(const std::vector<std::string>& rows) {
    const int h = (int)rows.size(), w = h ? (int)rows[0].size() : 0;
    LabelImage lbl(h, w);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const char ch = rows[r][c];
            lbl(r, c) = ch >= 'A' ? 10 + (ch - 'A') : ch - '0';
        }
    return lbl;
}

inline std::vector<std::string> rows_of(const LabelImage& lbl) {
    std::vector<std::string> out;
    for (int r = 0; r < lbl.height(); ++r) {
        std::string s;
        for (int c = 0; c < lbl.width(); ++c) {
            const int v = lbl(r, c);
            s += v >= 10 ? char('A' + v - 10) : char('0' + v);
        }
        out.push_back(s);
    }
    return out;
}

// A uniform block of label v.
inline LabelImage filled(int h, int w, int v) { return LabelImage(h, w, 1, v); }

inline void paint(LabelImage& lbl, int r0, int c0, int r1, int c1, int v) {
    for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) lbl(r, c) = v;
}

// Every pixel painted with its label's colour (labels without a colour: black).
inline ImageF picture_of(const LabelImage& lbl, const std::map<int, Rgb>& colours) {
    ImageF rgb(lbl.height(), lbl.width(), 3);
    for (int r = 0; r < lbl.height(); ++r)
        for (int c = 0; c < lbl.width(); ++c) {
            auto it = colours.find(lbl(r, c));
            const Rgb col = it == colours.end() ? Rgb{0, 0, 0} : it->second;
            for (int k = 0; k < 3; ++k) rgb(r, c, k) = col[k];
        }
    return rgb;
}

inline void set_px(ImageF& rgb, int r, int c, const Rgb& col) {
    for (int k = 0; k < 3; ++k) rgb(r, c, k) = col[k];
}

inline int count_label(const LabelImage& lbl, int v) {
    int n = 0;
    for (std::size_t i = 0; i < lbl.size(); ++i) n += lbl[i] == v;
    return n;
}

inline double lab_de(const Rgb& a, const Rgb& b) {
    return velkin::tracing::delta_e(velkin::tracing::srgb_to_lab(a), velkin::tracing::srgb_to_lab(b));
}

}  // namespace cleanup_test
