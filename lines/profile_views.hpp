#pragma once
// What a line's profile picture shows, gathered from a planned survey: the
// sampled surface and terrain along the line and the altitude flown. Plain
// data; drawing it is the picture layer's.

#include <optional>
#include <string>
#include <vector>

#include "lines/survey.hpp"
#include "profiles/profile_picture.hpp"

namespace vellara::lines {

struct ProfileViewRequest {
    const Surface* surface = nullptr;
    const Surface* terrain = nullptr;  // may be null
    double metres_per_unit = 1.0;
    double clearance = 0.0;
    std::optional<double> gradient_limit_percent;  // the aircraft's climb gradient, when given
};

// One profile per line with a flown part, in the result's order.
std::vector<profiles::LineProfile> line_profiles(const SurveyResult& result, const ProfileViewRequest& request);

// A file name for a line's picture: its label with anything but letters,
// digits, '-', '_' and '.' replaced by '_', so an id from a lines file
// cannot reach another folder.
std::string profile_file_name(const std::string& label);

}  // namespace vellara::lines
