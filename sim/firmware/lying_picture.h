#pragma once
/*
 * The picture of the "claim-size:N" fault of the frame service and the relay's snapshot: a real,
 * small JPEG file (a 32-pixel square of the view) whose frame header claims N x N pixels, padded
 * with zeros to 2 KB.  A decoder that trusts the header allocates N x N pixels and fills in what
 * the file does not hold.
 */
#include <glib.h>

#include <opencv2/core.hpp>

#include <vector>

/* The lying file made from VIEW at COMPRESSION (0 to 100) into *JPEG; FALSE with ERROR set when
 * VIEW cannot be encoded. */
gboolean lying_picture_encode(const cv::Mat &view, int compression, int claimed_side,
                              std::vector<guchar> *jpeg, GError **error);
