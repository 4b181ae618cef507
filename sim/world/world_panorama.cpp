/*
 * The built-in surround: a deterministic texture on the sphere, drawn into an equirectangular
 * panorama.
 *
 * Every value is a function of the 3D direction of a pixel (never of its panorama column and row),
 * so the texture is the same in every direction: no seam at pan +-180, no streaks at the poles.
 * It is made of value-noise octaves on a 3D lattice, each octave turned by its own random rotation
 * so no lattice axis shows:
 *   - roughness from 0.11 to 1.76 degrees, at every scale the cameras resolve (the PTZ camera at
 *     60 degrees over 1280 pixels resolves about 0.05 degrees, a 105-degree sensor at 960 pixels
 *     about 0.15);
 *   - small objects (0.25 and 0.5 degrees) and two structure fields (0.9 to 3.6 and 3.5 to 14
 *     degrees), each cut into bands with crisp, irregular edges and corners, like the objects of a
 *     real site;
 *   - a skyline that wanders around the horizon and slow colour fields, so that a person looking at
 *     a view can tell sky from ground and one direction from another.
 * The octave wavelengths are fixed in degrees, so a seed gives the same world at any panorama
 * width; a narrower panorama only leaves out the octaves it cannot hold.
 *
 * Coarse octaves are evaluated on coarser grids (each level half the size of the one before, the
 * grid spacing at most about 1/2.4 of the wavelength) and carried to the finer grids by bilinear
 * upsampling, so the cost is dominated by one octave evaluated at full size.  Rows are spread over
 * OpenCV's worker threads; each pixel depends on nothing but its direction, so the result is the
 * same with any number of threads.
 */
#include "world_internal.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

#define HOT inline __attribute__((always_inline))

HOT float unit(uint32_t h) /* [-1, 1) */
{
    return (float)(h >> 8) * (2.0f / 16777216.0f) - 1.0f;
}

/* floor for values well inside the int range, without a library call (the x86-64 baseline has no
 * rounding instruction). */
HOT int32_t floor_int(float v)
{
    int32_t i = (int32_t)v;
    return i - (v < (float)i);
}

HOT float fade(float t)
{
    return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f);
}

HOT uint32_t mix(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

HOT uint32_t hash1(uint32_t x, uint32_t seed)
{
    return mix(seed ^ (x * 0x8da6b343u) ^ 0x9e3779b9u);
}

/* Value noise on the integer lattice, quintic interpolation; about [-1, 1].  A corner's value is
 * mix(seed ^ X(x) ^ Y(y) ^ Z(z)), each axis multiplied by its own odd constant. */
HOT float value_noise(float x, float y, float z, uint32_t seed)
{
    int32_t ix = floor_int(x), iy = floor_int(y), iz = floor_int(z);
    float u = fade(x - (float)ix), v = fade(y - (float)iy), w = fade(z - (float)iz);
    uint32_t x0 = seed ^ ((uint32_t)ix * 0x8da6b343u),
             x1 = seed ^ ((uint32_t)(ix + 1) * 0x8da6b343u);
    uint32_t y0 = (uint32_t)iy * 0xd8163841u, y1 = (uint32_t)(iy + 1) * 0xd8163841u;
    uint32_t z0 = (uint32_t)iz * 0xcb1ab31fu, z1 = (uint32_t)(iz + 1) * 0xcb1ab31fu;
    float c000 = unit(mix(x0 ^ y0 ^ z0)), c100 = unit(mix(x1 ^ y0 ^ z0));
    float c010 = unit(mix(x0 ^ y1 ^ z0)), c110 = unit(mix(x1 ^ y1 ^ z0));
    float c001 = unit(mix(x0 ^ y0 ^ z1)), c101 = unit(mix(x1 ^ y0 ^ z1));
    float c011 = unit(mix(x0 ^ y1 ^ z1)), c111 = unit(mix(x1 ^ y1 ^ z1));
    float x00 = c000 + u * (c100 - c000), x10 = c010 + u * (c110 - c010);
    float x01 = c001 + u * (c101 - c001), x11 = c011 + u * (c111 - c011);
    float y0f = x00 + v * (x10 - x00), y1f = x01 + v * (x11 - x01);
    return y0f + w * (y1f - y0f);
}

/* splitmix64: the seed's stream of random numbers for the octaves' rotations and offsets. */
struct stream {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform() { return (double)(next() >> 11) * (1.0 / 9007199254740992.0); }
};

/* One octave: a rotated, scaled, shifted lattice. */
struct octave {
    float m[9]; /* rotation times frequency (lattice cells per unit length) */
    float o[3]; /* offset */
    uint32_t seed;
    float amplitude;
    double wavelength; /* degrees */
    int level;         /* of the grid it is evaluated on */

    HOT float at(const float d[3]) const
    {
        float x = m[0] * d[0] + m[1] * d[1] + m[2] * d[2] + o[0];
        float y = m[3] * d[0] + m[4] * d[1] + m[5] * d[2] + o[1];
        float z = m[6] * d[0] + m[7] * d[1] + m[8] * d[2] + o[2];
        return amplitude * value_noise(x, y, z, seed);
    }
};

/* Adds octave `o` along one row of a grid, for `count` columns with the given sines and cosines of
 * pan (written as a plain loop so that the compiler vectorises it). */
/* By value: the vectorised loop keeps the octave in registers. */
// cppcheck-suppress passedByValue
void add_octave_row(const octave o, float sin_tilt, float cos_tilt, const float *__restrict sin_pan,
                    const float *__restrict cos_pan, int count, float *__restrict out)
{
    for (int x = 0; x < count; ++x) {
        float d[3] = { cos_tilt * sin_pan[x], sin_tilt, cos_tilt * cos_pan[x] };
        out[x] += o.at(d);
    }
}

octave make_octave(stream *s, double wavelength, double amplitude)
{
    /* A uniformly random rotation from a random unit quaternion. */
    double u1 = s->uniform(), u2 = s->uniform() * 2.0 * M_PI, u3 = s->uniform() * 2.0 * M_PI;
    double a = std::sqrt(1.0 - u1) * std::sin(u2), b = std::sqrt(1.0 - u1) * std::cos(u2);
    double c = std::sqrt(u1) * std::sin(u3), w = std::sqrt(u1) * std::cos(u3);
    double r[9] = { 1 - 2 * (b * b + c * c), 2 * (a * b - c * w),     2 * (a * c + b * w),
                    2 * (a * b + c * w),     1 - 2 * (a * a + c * c), 2 * (b * c - a * w),
                    2 * (a * c - b * w),     2 * (b * c + a * w),     1 - 2 * (a * a + b * b) };
    double frequency = 180.0 / (M_PI * wavelength);
    octave o;
    for (int i = 0; i < 9; ++i)
        o.m[i] = (float)(r[i] * frequency);
    for (float &offset : o.o)
        offset = (float)(s->uniform() * 1000.0);
    o.seed = (uint32_t)s->next();
    o.amplitude = (float)amplitude;
    o.wavelength = wavelength;
    o.level = 0;
    return o;
}

/* A grid of one level: its size and the directions of its columns and rows. */
struct grid {
    int width, height;
    std::vector<float> sin_pan, cos_pan, sin_tilt, cos_tilt;

    explicit grid(int w)
        : width(w), height(w / 2), sin_pan(w), cos_pan(w), sin_tilt(w / 2), cos_tilt(w / 2)
    {
        for (int x = 0; x < width; ++x) {
            double pan = (-180.0 + (x + 0.5) * 360.0 / width) * M_PI / 180.0;
            sin_pan[x] = (float)std::sin(pan);
            cos_pan[x] = (float)std::cos(pan);
        }
        for (int y = 0; y < height; ++y) {
            double tilt = (90.0 - (y + 0.5) * 180.0 / height) * M_PI / 180.0;
            sin_tilt[y] = (float)std::sin(tilt);
            cos_tilt[y] = (float)std::cos(tilt);
        }
    }
    void direction(int x, int y, float d[3]) const
    {
        d[0] = cos_tilt[y] * sin_pan[x];
        d[1] = sin_tilt[y];
        d[2] = cos_tilt[y] * cos_pan[x];
    }
};

/* Bilinear upsampling of a level (CV_32FC(n)) to a level `factor` times as wide and high, wrapping
 * in pan and clamping at the poles; the column weights are computed once, the row weights once per
 * row. */
struct upsampler {
    const cv::Mat *src;
    int channels;
    float scale_inv;
    std::vector<int> x0, x1; /* the two source columns */
    std::vector<float> tx;

    struct row {
        const float *r0, *r1;
        float ty;
    };

    upsampler(const cv::Mat *source, int channel_count, int factor)
        : src(source), channels(channel_count), scale_inv(1.0f / (float)factor)
    {
        int dst_width = source->cols * factor, w = source->cols;
        x0.resize(dst_width);
        x1.resize(dst_width);
        tx.resize(dst_width);
        for (int x = 0; x < dst_width; ++x) {
            float gx = (x + 0.5f) * scale_inv - 0.5f;
            float fx = std::floor(gx);
            int a = (int)fx, b = a + 1;
            if (a < 0)
                a += w;
            if (b >= w)
                b -= w;
            x0[x] = a;
            x1[x] = b;
            tx[x] = gx - fx;
        }
    }
    row at_row(int y) const
    {
        float gy = (y + 0.5f) * scale_inv - 0.5f;
        float fy = std::floor(gy);
        int a = std::max((int)fy, 0), b = std::min((int)fy + 1, src->rows - 1);
        return row{ src->ptr<float>(a), src->ptr<float>(b), gy - fy };
    }
    /* The row's values at the source columns, one array per channel (vertical interpolation). */
    void vertical(const row &r, float *const *planes) const
    {
        for (int sx = 0; sx < src->cols; ++sx)
            for (int c = 0; c < channels; ++c) {
                float a = r.r0[sx * channels + c], b = r.r1[sx * channels + c];
                planes[c][sx] = a + r.ty * (b - a);
            }
    }
    /* Horizontal interpolation of one plane to every destination column. */
    void horizontal(const float *__restrict plane, int count, float *__restrict out) const
    {
        const int *a = x0.data(), *b = x1.data();
        const float *t = tx.data();
        for (int x = 0; x < count; ++x) {
            float p = plane[a[x]], q = plane[b[x]];
            out[x] = p + t[x] * (q - p);
        }
    }
    template <int N>
    void at(const row &r, int x, float *out) const
    {
        const float *a0 = r.r0 + x0[x] * N, *b0 = r.r0 + x1[x] * N, *a1 = r.r1 + x0[x] * N,
                    *b1 = r.r1 + x1[x] * N;
        const float t = tx[x];
        for (int c = 0; c < N; ++c) {
            float top = a0[c] + t * (b0[c] - a0[c]), bottom = a1[c] + t * (b1[c] - a1[c]);
            out[c] = top + r.ty * (bottom - top);
        }
    }
};

/* Banding: the field cut into bands `per_unit` to a unit, each band a random value in [-1, 1],
 * with a soft step (`edge` of a band wide) between neighbouring bands.  Returns the value; *band
 * gets the band's index. */
HOT float bands(float field, float per_unit, float edge, uint32_t seed, int32_t *band)
{
    float q = field * per_unit;
    int32_t index = floor_int(q);
    float t = q - (float)index;
    float a = unit(hash1((uint32_t)index, seed)), b = unit(hash1((uint32_t)(index + 1), seed));
    float s = t < 1.0f - edge ? 0.0f : (t - (1.0f - edge)) / edge;
    s = s * s * (3.0f - 2.0f * s);
    *band = s < 0.5f ? index : index + 1;
    return a + s * (b - a);
}

HOT float clamp01(float v)
{
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

HOT float smooth(float e0, float e1, float v)
{
    float t = clamp01((v - e0) / (e1 - e0));
    return t * t * (3.0f - 2.0f * t);
}

/* The level (power of two) a wavelength is best evaluated at. */
int level_of(double wavelength, double pixel_degrees, int coarsest)
{
    int level = 0;
    while (level < coarsest && wavelength / (pixel_degrees * (2 << level)) >= 2.4)
        ++level;
    return level;
}

/* The fine fields carried up the levels. */
enum { ROUGH, SMALL, FINE_FIELDS };

/* The seeds of the three bandings and of the band shades. */
struct shading {
    uint32_t band_seeds[3];
    uint32_t tint_seed;
};

HOT float clamp_byte(float v)
{
    return v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
}

/* V clamped to a byte and rounded to the nearest. */
HOT uchar round_byte(float v)
{
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): clamped to 0..255, never negative, never NaN
    return (uchar)(int)(clamp_byte(v) + 0.5f);
}

/* One row of the panorama from its fields: roughness, small objects (banded), the two structure
 * fields (banded) and the two colour fields; planar 8-bit B, G and R out. */
void shade_row(const shading look, float sin_tilt, int count, const float *__restrict rough,
               const float *__restrict small, const float *__restrict s1,
               const float *__restrict s2, const float *__restrict c1, const float *__restrict c2,
               uchar *__restrict out_b, uchar *__restrict out_g, uchar *__restrict out_r)
{
    for (int x = 0; x < count; ++x) {
        int32_t band1, band2, band3;
        float p1 = bands(s1[x], 2.2f, 0.06f, look.band_seeds[0], &band1);
        float p2 = bands(s2[x], 3.0f, 0.08f, look.band_seeds[1], &band2);
        float p3 = bands(small[x], 2.5f, 0.12f, look.band_seeds[2], &band3);
        float lum = 0.5f + 0.14f * p1 + 0.13f * p2 + 0.11f * p3 + 0.16f * rough[x];

        /* Sky above a skyline that wanders by about +-10 degrees around the horizon. */
        float skyline = 0.17f * s1[x] - 0.02f;
        float sky = smooth(skyline - 0.004f, skyline + 0.004f, sin_tilt);

        /* Colours: slow fields, each pair of large bands its own shade. */
        uint32_t hb = hash1((uint32_t)(band1 * 7919 + band2), look.tint_seed);
        float jr = 0.12f * unit(hb), jg = 0.12f * unit(hb >> 5 | hb << 27),
              jb = 0.12f * unit(hb >> 11 | hb << 21);
        float ground_r = 0.62f + 0.25f * c1[x] + jr, ground_g = 0.58f + 0.12f * c2[x] + jg,
              ground_b = 0.42f - 0.15f * c1[x] + jb;
        float sky_r = 0.55f + 0.08f * c2[x] + 0.5f * jr, sky_g = 0.66f + 0.08f * c1[x] + 0.5f * jg,
              sky_b = 0.86f + 0.5f * jb;
        float sky_lum = 0.62f + 0.7f * (lum - 0.5f);
        float ground_k = (1.0f - sky) * lum * 1.6f * 255.0f, sky_k = sky * sky_lum * 1.3f * 255.0f;
        out_r[x] = round_byte(ground_r * ground_k + sky_r * sky_k);
        out_g[x] = round_byte(ground_g * ground_k + sky_g * sky_k);
        out_b[x] = round_byte(ground_b * ground_k + sky_b * sky_k);
    }
}

} // namespace

cv::Mat world_generate_panorama(guint32 seed, int width)
{
    const double pixel = 360.0 / width; /* degrees per pixel at the equator */
    int coarsest = 0;
    /* Levels halve exactly (the width is a multiple of 256) down to 64 pixels wide. */
    while ((width >> coarsest) % 2 == 0 && (width >> (coarsest + 1)) >= 64)
        ++coarsest;

    stream s{ 0x243f6a8885a308d3ull ^ ((uint64_t)seed * 0x9e3779b97f4a7c15ull) };
    /* The fine fields, carried up the levels: roughness (0.11 to 1.76 degrees, amplitude growing
     * slowly with the wavelength) and small objects (0.25 and 0.5 degrees, banded at full size).
     * Octaves too fine for the panorama are drawn from the stream all the same, so that a seed
     * gives the same world at every width. */
    std::vector<octave> fields[FINE_FIELDS];
    {
        float total = 0.0f;
        std::vector<octave> rough;
        for (int j = 0; j < 5; ++j) {
            octave o = make_octave(&s, 0.11 * (1 << j), std::pow(2.0, 0.25 * j));
            total += o.amplitude;
            rough.push_back(o);
        }
        for (octave &o : rough)
            o.amplitude *= 1.6f / total;
        fields[ROUGH] = rough;
        fields[SMALL] = { make_octave(&s, 0.25, 0.6), make_octave(&s, 0.5, 1.0) };
    }
    int top = 1;
    for (std::vector<octave> &field : fields) {
        std::vector<octave> kept;
        for (octave o : field)
            if (o.wavelength >= 2.4 * pixel) {
                o.level = level_of(o.wavelength, pixel, coarsest);
                top = std::max(top, o.level);
                kept.push_back(o);
            }
        field = kept;
    }
    /* Structure and colour: evaluated on one coarse level (4 channels) and sampled per pixel. */
    const octave s1[3] = { make_octave(&s, 14.0, 1.0), make_octave(&s, 7.0, 0.5),
                           make_octave(&s, 3.5, 0.25) };
    const octave s2[3] = { make_octave(&s, 3.6, 1.0), make_octave(&s, 1.8, 0.6),
                           make_octave(&s, 0.9, 0.35) };
    const octave c1[2] = { make_octave(&s, 100.0, 1.0), make_octave(&s, 40.0, 0.5) };
    const octave c2[2] = { make_octave(&s, 90.0, 1.0), make_octave(&s, 35.0, 0.5) };
    shading look;
    for (uint32_t &band_seed : look.band_seeds)
        band_seed = (uint32_t)s.next();
    look.tint_seed = (uint32_t)s.next();

    /* The structure level: spacing at most 0.9 / 2.4 degrees. */
    const int structure_level = level_of(0.9, pixel, coarsest);
    grid structure_grid(width >> structure_level);
    cv::Mat structure(structure_grid.height, structure_grid.width, CV_32FC4);
    cv::parallel_for_(cv::Range(0, structure.rows), [&](const cv::Range &rows) {
        const int w = structure.cols;
        std::vector<float> planes(4 * w);
        const std::pair<const octave *, int> groups[4] = {
            { s1, 3 }, { s2, 3 }, { c1, 2 }, { c2, 2 }
        };
        for (int y = rows.start; y < rows.end; ++y) {
            std::fill(planes.begin(), planes.end(), 0.0f);
            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < groups[c].second; ++i)
                    add_octave_row(groups[c].first[i], structure_grid.sin_tilt[y],
                                   structure_grid.cos_tilt[y], structure_grid.sin_pan.data(),
                                   structure_grid.cos_pan.data(), w, &planes[c * w]);
            float *row = structure.ptr<float>(y);
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    row[x * 4 + c] = planes[c * w + x];
        }
    });

    /* The fine fields' octaves above full size, each summed from its own level down to level 1. */
    cv::Mat carried[FINE_FIELDS]; /* each field's sum of the coarser levels, at the level above */
    for (int level = top; level >= 1; --level) {
        grid g(width >> level);
        for (int f = 0; f < FINE_FIELDS; ++f) {
            cv::Mat sum(g.height, g.width, CV_32FC1, cv::Scalar(0));
            std::unique_ptr<upsampler> up;
            if (!carried[f].empty())
                up.reset(new upsampler(&carried[f], 1, 2));
            cv::parallel_for_(cv::Range(0, sum.rows), [&](const cv::Range &rows) {
                for (int y = rows.start; y < rows.end; ++y) {
                    float *row = sum.ptr<float>(y);
                    if (up) {
                        upsampler::row from = up->at_row(y);
                        for (int x = 0; x < sum.cols; ++x)
                            up->at<1>(from, x, &row[x]);
                    }
                    for (const octave &o : fields[f])
                        if (o.level == level)
                            add_octave_row(o, g.sin_tilt[y], g.cos_tilt[y], g.sin_pan.data(),
                                           g.cos_pan.data(), sum.cols, row);
                }
            });
            carried[f] = sum;
        }
    }

    /* Full size: the carried fine fields plus their full-size octaves, the structure, the colour;
     * each row in plain passes over arrays that the compiler vectorises. */
    grid g(width);
    cv::Mat panorama(g.height, g.width, CV_8UC3);
    const upsampler from_structure(&structure, 4, 1 << structure_level);
    std::vector<std::unique_ptr<upsampler>> from_fine;
    for (cv::Mat &field : carried)
        from_fine.emplace_back(new upsampler(&field, 1, 2));
    cv::parallel_for_(cv::Range(0, panorama.rows), [&](const cv::Range &rows) {
        const int w = panorama.cols;
        std::vector<float> fine(FINE_FIELDS * w), st(4 * w), coarse(4 * structure.cols),
            coarse_fine(carried[0].cols);
        std::vector<uchar> bgr(3 * w);
        float *coarse_planes[4] = { &coarse[0], &coarse[structure.cols],
                                    &coarse[2 * structure.cols], &coarse[3 * structure.cols] };
        float *fine_plane[1] = { coarse_fine.data() };
        for (int y = rows.start; y < rows.end; ++y) {
            for (int f = 0; f < FINE_FIELDS; ++f) {
                from_fine[f]->vertical(from_fine[f]->at_row(y), fine_plane);
                from_fine[f]->horizontal(coarse_fine.data(), w, &fine[f * w]);
                for (const octave &o : fields[f])
                    if (o.level == 0)
                        add_octave_row(o, g.sin_tilt[y], g.cos_tilt[y], g.sin_pan.data(),
                                       g.cos_pan.data(), w, &fine[f * w]);
            }
            from_structure.vertical(from_structure.at_row(y), coarse_planes);
            for (int c = 0; c < 4; ++c)
                from_structure.horizontal(coarse_planes[c], w, &st[c * w]);
            shade_row(look, g.sin_tilt[y], w, &fine[ROUGH * w], &fine[SMALL * w], &st[0], &st[w],
                      &st[2 * w], &st[3 * w], &bgr[0], &bgr[w], &bgr[2 * w]);
            uchar *out = panorama.ptr<uchar>(y);
            for (int x = 0; x < w; ++x) {
                out[3 * x] = bgr[x];
                out[3 * x + 1] = bgr[w + x];
                out[3 * x + 2] = bgr[2 * w + x];
            }
        }
    });
    return panorama;
}

cv::Mat world_pad_panorama(const cv::Mat &panorama)
{
    const int w = panorama.cols, h = panorama.rows, p = WORLD_PAD;
    cv::Mat padded(h + 2 * p, w + 2 * p, panorama.type());
    panorama.copyTo(padded(cv::Rect(p, p, w, h)));
    /* Across the poles: the row beyond the top row is the top row seen from the other side. */
    for (int i = 0; i < p; ++i) {
        cv::Mat top = padded.row(p - 1 - i), bottom = padded.row(p + h + i);
        const cv::Mat src_top = panorama.row(i), src_bottom = panorama.row(h - 1 - i);
        src_top.colRange(w / 2, w).copyTo(top.colRange(p, p + w - w / 2));
        src_top.colRange(0, w / 2).copyTo(top.colRange(p + w - w / 2, p + w));
        src_bottom.colRange(w / 2, w).copyTo(bottom.colRange(p, p + w - w / 2));
        src_bottom.colRange(0, w / 2).copyTo(bottom.colRange(p + w - w / 2, p + w));
    }
    /* In pan: wrap around (the pole rows included). */
    padded.colRange(w, w + p).copyTo(padded.colRange(0, p));
    padded.colRange(p, 2 * p).copyTo(padded.colRange(w + p, w + 2 * p));
    return padded;
}

/* The facade: cells of WORLD_TILE_PAN x WORLD_TILE_TILT degrees (each dividing the full circle and
 * the half circle, so the pattern closes up at pan 180), each a dark window in a bright frame with
 * a bright mullion down its middle, with crisp edges; the surround shows through at a third of its
 * contrast, so that only its faint detail tells one cell from another. */
#define WORLD_TILE_PAN 4.0
#define WORLD_TILE_TILT 3.0

void world_apply_tiles(cv::Mat *panorama)
{
    const int w = panorama->cols, h = panorama->rows;
    std::vector<float> along(w);
    for (int x = 0; x < w; ++x) {
        double cell = (x + 0.5) * 360.0 / w / WORLD_TILE_PAN;
        along[x] = (float)(cell - std::floor(cell));
    }
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range &rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            double cell = (y + 0.5) * 180.0 / h / WORLD_TILE_TILT;
            float down = (float)(cell - std::floor(cell));
            bool window_row = down > 0.22f && down < 0.78f;
            uchar *row = panorama->ptr<uchar>(y);
            for (int x = 0; x < w; ++x) {
                float a = along[x];
                bool window = window_row && a > 0.18f && a < 0.82f && std::fabs(a - 0.5f) > 0.03f;
                float facade = window ? 55.0f : 200.0f;
                for (int c = 0; c < 3; ++c)
                    row[3 * x + c] = round_byte(0.33f * row[3 * x + c] + 0.67f * facade);
            }
        }
    });
}
