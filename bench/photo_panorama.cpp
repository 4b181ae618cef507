/*
 * photo_panorama: tiles photographs into an equirectangular panorama for the simulated world
 * (width twice the height; docs/scene-format.md), so that the automatic calibration can be
 * measured on real photographed texture instead of the generated surround.
 *
 *   photo_panorama [--width W] [--bands N] OUT FILE...
 *
 * The panorama is cut into N bands of equal height, top to bottom.  The photographs fill the bands
 * in the order given, left to right: each is scaled to the band's height with its proportions kept,
 * and a band takes photographs until they reach round it; the row is then scaled to exactly the
 * panorama's width (a few percent at most), so that the band wraps at pan 180 like the world does.
 * Each band starts at another pan, so the seams between photographs do not line up from band to
 * band.  No photograph is used twice (a repeat would make two places look alike, which a real site
 * does not): too few photographs for every band is an error.  OUT is written as JPEG (quality 95)
 * or by its extension.  Prints one line per photograph: the band, the pans it covers and the file.
 */
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static int usage(void)
{
    fprintf(stderr, "usage: photo_panorama [--width W] [--bands N] OUT FILE...\n");
    return 2;
}

/* The photograph scaled to the band's height, proportions kept. */
static cv::Mat band_piece(const cv::Mat &photo, int band_height)
{
    int width = std::max(1, (int)std::lround(photo.cols * (double)band_height / photo.rows));
    cv::Mat piece;
    cv::resize(photo, piece, cv::Size(width, band_height), 0, 0, cv::INTER_AREA);
    return piece;
}

int main(int argc, char **argv)
{
    int width = 8192, bands = 4;
    int arg = 1;
    for (; arg < argc && !strncmp(argv[arg], "--", 2); arg += 2) {
        if (arg + 1 >= argc)
            return usage();
        if (!strcmp(argv[arg], "--width"))
            width = atoi(argv[arg + 1]);
        else if (!strcmp(argv[arg], "--bands"))
            bands = atoi(argv[arg + 1]);
        else
            return usage();
    }
    if (argc - arg < 2 || width < 64 || width > 32000 || width % 2 || bands < 1 ||
        bands > width / 2)
        return usage();
    const char *out = argv[arg++];
    const int height = width / 2;

    cv::Mat panorama(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
    int next = arg;
    for (int band = 0; band < bands; ++band) {
        int top = band * height / bands, band_height = (band + 1) * height / bands - top;
        std::vector<cv::Mat> pieces;
        std::vector<const char *> names;
        int row_width = 0;
        while (row_width < width) {
            if (next >= argc) {
                fprintf(stderr, "photo_panorama: too few photographs for %d bands (%d used)\n",
                        bands, next - arg);
                return 1;
            }
            cv::Mat photo = cv::imread(argv[next], cv::IMREAD_COLOR);
            if (photo.empty()) {
                fprintf(stderr, "photo_panorama: cannot read %s\n", argv[next]);
                return 1;
            }
            pieces.push_back(band_piece(photo, band_height));
            names.push_back(argv[next++]);
            row_width += pieces.back().cols;
        }
        /* Drop the last photograph when the row is nearer the width without it. */
        if (pieces.size() > 1 && row_width - width > width - (row_width - pieces.back().cols)) {
            row_width -= pieces.back().cols;
            pieces.pop_back();
            names.pop_back();
            --next;
        }
        cv::Mat row;
        cv::hconcat(pieces, row);
        cv::resize(row, row, cv::Size(width, band_height), 0, 0, cv::INTER_AREA);
        /* Start each band at another pan (0.37 of a turn further than the band above). */
        int shift = (int)((band * 0.37 - (int)(band * 0.37)) * width);
        cv::Mat band_view = panorama(cv::Rect(0, top, width, band_height));
        row(cv::Rect(0, 0, width - shift, band_height))
            .copyTo(band_view(cv::Rect(shift, 0, width - shift, band_height)));
        if (shift > 0)
            row(cv::Rect(width - shift, 0, shift, band_height))
                .copyTo(band_view(cv::Rect(0, 0, shift, band_height)));
        double scale = (double)width / row_width, x = shift;
        double tilt_top = 90.0 - 180.0 * top / height;
        double tilt_bottom = 90.0 - 180.0 * (top + band_height) / height;
        for (size_t i = 0; i < pieces.size(); ++i) {
            double from = -180.0 + 360.0 * x / width;
            x += pieces[i].cols * scale;
            double to = -180.0 + 360.0 * x / width;
            printf("band %d (tilt %.0f to %.0f): pan %7.1f to %7.1f  %s\n", band, tilt_top,
                   tilt_bottom, from > 180.0 ? from - 360.0 : from, to > 180.0 ? to - 360.0 : to,
                   names[i]);
        }
    }
    std::vector<int> parameters;
    std::string name = out;
    if (name.size() < 4 || (name.compare(name.size() - 4, 4, ".png") != 0))
        parameters = { cv::IMWRITE_JPEG_QUALITY, 95 };
    if (!cv::imwrite(out, panorama, parameters)) {
        fprintf(stderr, "photo_panorama: cannot write %s\n", out);
        return 1;
    }
    if (next < argc)
        printf("%d photographs left over\n", argc - next);
    return 0;
}
