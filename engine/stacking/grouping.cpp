/*
 * Turns an image's size and metadata into strings whose equality decides which frames belong
 * together. Each key joins fields from small helpers: one prints the geometry, one reduces a
 * metadata value to a slug, one keeps it verbatim. The filter and exposure keys extend the setup
 * key, so a change to that key regroups both. Nothing is stored between calls.
 */
#include "stacking/grouping.h"

#include <initializer_list>
#include <locale>
#include <sstream>
#include <string_view>

#include "stacking/metadata.h"

namespace velmora::stacking {

namespace {

std::string geometryField(const imaging::ImageBuffer& image) {
    return std::to_string(image.width) + "x" + std::to_string(image.height) + "x" + std::to_string(image.channels);
}

std::string slugField(const imaging::ImageBuffer& image, std::initializer_list<std::string_view> keys,
                      const char* fallback) {
    return metadataSlug(findMetadataValue(image.metadata, keys), fallback);
}

std::string rawField(const imaging::ImageBuffer& image, std::initializer_list<std::string_view> keys,
                     const char* fallback) {
    // Spelling counts here: "Ha" and "ha" stay different, whereas slugField makes both "ha". A "|"
    // inside the value is kept too.
    std::string value = findMetadataValue(image.metadata, keys);
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string metadataSlug(std::string value, const char* fallback) {
    std::string slug;
    slug.reserve(value.size());
    for (const char c : value) {
        // Explicit ASCII ranges keep the result independent of the locale. Everything else is
        // dropped, including spaces and "|", so "Ha 3nm" becomes "ha3nm" and a slug cannot split a
        // key's fields.
        if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
            slug.push_back(c);
        }
    }
    return slug.empty() ? std::string(fallback) : slug;
}

std::string setupKey(const imaging::ImageBuffer& image) {
    return slugField(image, {"VLSETUP"}, "unassigned") + "|" + geometryField(image) + "|" +
           slugField(image, {"VLBAYER", "BAYERPAT", "BAYERPATTERN"}, image.channels == 1 ? "mono" : "rgb") + "|" +
           slugField(image, {"VLGAIN", "GAIN", "EGAIN", "ISO"}, "unknown-gain");
}

std::string filterGroupKey(const imaging::ImageBuffer& image) {
    std::string filter = slugField(image, {"VLFILTER", "FILTER"}, "auto");
    // The slug is already lower case, so "AUTO" matches as well. No slug can contain "*", so this
    // group never merges with a named filter.
    if (filter == "auto" || filter == "unknown") filter = "*";
    return setupKey(image) + "|filter=" + filter;
}

std::string exposureGroupKey(const imaging::CalibrationFrame& frame) {
    // An unknown (NaN) exposure groups with the frames of exposure 0.
    const double exposure = frame.exposure > 0.0 ? frame.exposure : 0.0;
    std::ostringstream text;
    text.imbue(std::locale::classic());  // a host-wide locale must not change the key
    // Twelve digits hide binary rounding: 0.1 + 0.2 and 0.3 both give "0.3", and 300.0 gives
    // "300".
    text.precision(12);
    text << exposure;
    return setupKey(frame.image) + "|exposure=" + text.str();
}

std::string analysisGroupKey(const imaging::ImageBuffer& image) {
    // Only VLFILTER is consulted, so a frame carrying just FILTER lands under "unknown-filter".
    return rawField(image, {"VLSETUP"}, "unassigned") + "|" + rawField(image, {"VLFILTER"}, "unknown-filter") + "|" +
           geometryField(image);
}

std::string channelFamilyLabel(const imaging::ImageBuffer& image, const Settings& settings) {
    std::string label = image.channels == 1 ? "mono" : "rgb";
    label += settings.groupingMode == 1 ? "|" + rawField(image, {"VLFILTER"}, "unknown-filter") : std::string("|all");
    return label;
}

std::string setupIdentity(const imaging::ImageBuffer& image) {
    // Two images that both lack a field get the same fallback and so match on it.
    return rawField(image, {"VLSETUP"}, "unassigned") + "|" +
           rawField(image, {"VLCAMERA", "INSTRUME", "CAMERA"}, "unknown-camera") + "|" +
           rawField(image, {"VLTELESC", "TELESCOP", "OPTIC", "LENS"}, "unknown-optic") + "|" +
           rawField(image, {"VLFOCAL", "FOCALLEN", "FOCALLENGTH", "FOCAL"}, "unknown-focal") + "|" +
           geometryField(image) + "|" + rawField(image, {"BAYERPAT", "BAYERPATTERN", "VLBAYER"}, "mono-or-rgb");
}

}  // namespace velmora::stacking
