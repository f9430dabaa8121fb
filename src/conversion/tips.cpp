/*
 * Tests the numbers of a conversion against fixed limits, one rule after another, and collects an
 * Indonesian text for each rule that matches. Statistics are read through two helpers that answer
 * false when the key is absent or the JSON value is not an object, so the rules need no such
 * check. The order of the rules is their priority, because the list is cut from the back.
 */
#include "conversion/tips.h"

#include <algorithm>

namespace velkin::conversion {

namespace {

// The truth of a statistic: missing or null is false, numbers when not zero,
// texts and lists when not empty.
bool truthy(const nlohmann::ordered_json& stats, const char* key) {
    if (!stats.is_object()) return false;
    const auto it = stats.find(key);
    if (it == stats.end()) return false;
    const auto& v = *it;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

bool text_is(const nlohmann::ordered_json& stats, const char* key, const char* want) {
    if (!stats.is_object()) return false;
    const auto it = stats.find(key);
    return it != stats.end() && it->is_string() && it->get<std::string>() == want;
}

// 1234567 -> "1.234.567".
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n);
    // The sign is cut from the text instead of negating n, which would overflow for INT64_MIN.
    if (n < 0) digits.erase(0, 1);
    std::string out;
    // The first group takes the one or two digits left over, or three when the count divides
    // evenly: 1234567 has seven digits, so lead is 1; 123456 gives 3, which avoids a leading dot.
    const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out = digits.substr(0, lead);
    for (std::size_t i = lead; i < digits.size(); i += 3) out += "." + digits.substr(i, 3);
    return n < 0 ? "-" + out : out;
}

constexpr const char* TIMES = "\u00d7";

}  // namespace

std::vector<std::string> tips(const nlohmann::ordered_json& stats, std::pair<std::int64_t, std::int64_t> size,
                              const tracing::TraceOptions& options, std::int64_t paths, std::int64_t anchors,
                              std::int64_t colors) {
    const auto [w, h] = size;
    const std::int64_t m = std::max(w, h);
    const std::string dims = std::to_string(w) + TIMES + std::to_string(h);
    std::vector<std::string> out;
    // The two size texts exclude each other. With a longest side of 1500, the first appears if
    // enlargement was asked for but not recorded as done, otherwise neither; with 1000, the second
    // takes the place of the first.
    if (m <= UPSCALE_MAX && options.ai_upscale && !truthy(stats, "ai_upscale")) {
        out.push_back("Gambar ini kecil (" + dims +
                      ") dan tidak bisa diperbesar AI di komputer ini (perlu kartu grafis dengan Vulkan). "
                      "Detail kecil bisa hilang: generate gambarnya di resolusi 2K.");
    } else if (m < 1200) {
        out.push_back("Gambar ini kecil (" + dims + "). Untuk hasil paling rapi, generate di resolusi 2K atau lebih.");
    }
    if (colors > 80 && options.palette == "full-tone" && options.colors <= 10) {
        out.push_back("Ada " + std::to_string(colors) +
                      " warna. Ini mungkin ilustrasi berbayang: coba jenis Otomatis atau Ilustrasi.");
    }
    if (anchors > 15000) {
        out.push_back(grouped(anchors) +
                      " anchor, berat dibuka di editor vektor. Coba Ilustrasi warna sedang atau ringkas.");
    }
    if (options.split_icons && !truthy(stats, "icons")) {
        out.push_back("Tidak terbaca sebagai ikon set: tiap ikon harus dipisah ruang kosong yang jelas.");
    }
    if (text_is(stats, "preset", "illustration") && paths < 40) {
        out.push_back("Dipilih Ilustrasi, tapi bentuknya sedikit. Kalau ini ikon flat, jenis Ikon lebih cepat.");
    }
    // Five rules can add a text, so the later ones give way.
    if (out.size() > 3) out.resize(3);
    return out;
}

}  // namespace velkin::conversion
