// Small fixtures for the raster tests: masks and label images from text.
#pragma once

#include <string>
#include <vector>

#include "raster/image.h"

namespace velkin::raster::testing {

// One string per row; '1' (or any character but '.' and '0') is a set pixel.
inline Mask mask_from(const std::vector<std::string>& rows) {
    Mask m((int)rows.size(), rows.empty() ? 0 : (int)rows[0].size());
    for (int r = 0; r < m.height(); ++r)
        for (int c = 0; c < m.width(); ++c) m(r, c) = (rows[r][c] != '.' && rows[r][c] != '0') ? 1 : 0;
    return m;
}

inline std::vector<std::string> mask_text(const Mask& m) {
    std::vector<std::string> rows;
    for (int r = 0; r < m.height(); ++r) {
        std::string s;
        for (int c = 0; c < m.width(); ++c) s += m(r, c) ? '1' : '.';
        rows.push_back(s);
    }
    return rows;
}

// Digits per pixel ('.' = 0), for label images with fewer than ten labels.
inline std::vector<std::string> label_text(const ImageI& img) {
    std::vector<std::string> rows;
    for (int r = 0; r < img.height(); ++r) {
        std::string s;
        for (int c = 0; c < img.width(); ++c) s += img(r, c) == 0 ? '.' : (char)('0' + img(r, c));
        rows.push_back(s);
    }
    return rows;
}

inline ImageI labels_from(const std::vector<std::string>& rows) {
    ImageI img((int)rows.size(), rows.empty() ? 0 : (int)rows[0].size());
    for (int r = 0; r < img.height(); ++r)
        for (int c = 0; c < img.width(); ++c) img(r, c) = rows[r][c] == '.' ? 0 : rows[r][c] - '0';
    return img;
}

}  // namespace velkin::raster::testing
