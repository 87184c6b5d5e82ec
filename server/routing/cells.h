#pragma once

// The geographic cells through which relay nodes share their pilots' packets: one channel per
// cell, each node publishing its pilots' packets to their cell and listening to every cell that
// its pilots can see into. A cell is 100 nm of latitude high and as many degrees of longitude
// wide, so a pilot's range touches about 3 x 3 of them at middle latitudes.

#include <set>
#include <string>

namespace corvane::relay {

struct Cell {
    int row = 0;  // from the south pole, 0 .. cell_rows - 1
    int col = 0;  // from the antimeridian eastwards, 0 .. cell_cols - 1
    auto operator<=>(const Cell&) const = default;
};

inline constexpr double cell_deg = 100.0 / 60.0;  // 100 nm of latitude
inline constexpr int cell_rows = 108;              // 180 / cell_deg
inline constexpr int cell_cols = 216;              // 360 / cell_deg

Cell cell_of(double lat, double lon);
// The channel name of a cell: "cell:<row>:<col>".
std::string cell_channel(Cell cell);
// Every cell that a circle of `range_m` around the position touches (by its bounding box).
std::set<Cell> cells_within(double lat, double lon, double range_m);

}  // namespace corvane::relay
