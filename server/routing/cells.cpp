/*
 * Maps positions to a fixed grid of cells, names a cell's channel and lists the cells under a
 * range circle, with columns wrapping at the antimeridian and rows stopping at the poles.
 */
#include "routing/cells.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "proto/relay_wire.h"

namespace corvane::relay {

namespace {

int row_of(double lat) { return std::clamp(static_cast<int>(std::floor((lat + 90.0) / cell_deg)), 0, cell_rows - 1); }

// The second fmod lifts negative remainders: longitude -181 gives -1, then 359, column 215;
// longitude 180 gives column 0.
int col_of(double lon) {
    const double east = std::fmod(std::fmod(lon + 180.0, 360.0) + 360.0, 360.0);
    return std::min(static_cast<int>(std::floor(east / cell_deg)), cell_cols - 1);
}

}  // namespace

Cell cell_of(double lat, double lon) { return {row_of(lat), col_of(lon)}; }

std::string cell_channel(Cell cell) { return "cell:" + std::to_string(cell.row) + ":" + std::to_string(cell.col); }

std::set<Cell> cells_within(double lat, double lon, double range_m) {
    const double dlat = range_m / earth_radius_m * 180.0 / std::numbers::pi;
    const double south = lat - dlat;
    const double north = lat + dlat;
    std::set<Cell> cells;
    // Over a pole the circle takes in every longitude; elsewhere its widest east-west span is
    // at the latitude nearest the pole.
    const double widest = std::max(std::abs(south), std::abs(north));
    const bool all_around = widest >= 90.0;
    const double dlon = all_around ? 180.0 : dlat / std::cos(widest * std::numbers::pi / 180.0);
    const int first_col = col_of(lon - dlon);
    // The last column may lie past the seam: first 214 and last 1 give (1 - 214 + 216) % 216 + 1 =
    // 4 columns: 214, 215, 0, 1.
    const int cols = all_around || dlon >= 180.0 ? cell_cols : (col_of(lon + dlon) - first_col + cell_cols) % cell_cols + 1;
    for (int row = row_of(south); row <= row_of(north); ++row) {
        for (int i = 0; i < cols; ++i) cells.insert({row, (first_col + i) % cell_cols});
    }
    return cells;
}

}  // namespace corvane::relay
