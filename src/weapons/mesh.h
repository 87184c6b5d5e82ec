#pragma once

// The effect objects' geometry, generated from fixed numbers, and its X-Plane OBJ8 text.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::weapons {

struct Vec3 {
    float x, y, z;
};
struct TexCoord {
    float s, t;
};

struct Mesh {
    // x, y, z (m; +x right, +y up, -z forward), nx, ny, nz (normal), s, t (texture, 0..1)
    std::vector<std::array<float, 8>> vertices;
    std::vector<std::uint32_t> indices;  // three per triangle

    // Four corners sharing one normal, as the triangles (c, c+1, c+2) and (c, c+2, c+3).
    void add_quad(const std::array<Vec3, 4>& corners, Vec3 normal, const std::array<TexCoord, 4>& st);
    // The side of a circular frustum around z, from radius r1 at z1 to r2 at z2, as n quads with
    // radial normals and one texture column s.
    void add_frustum(int n, float z1, float r1, float z2, float r2, float s);
};

Mesh missile_mesh();
Mesh puff_mesh();
Mesh blast_mesh();

// The OBJ8 file text of a mesh; `attributes` are written one per line before the triangles.
std::string obj_text(const Mesh& mesh, const std::vector<std::string>& attributes);

}  // namespace corvane::weapons
