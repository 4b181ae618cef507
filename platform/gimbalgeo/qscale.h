#ifndef QSCALE_H
#define QSCALE_H
/*
 * libqscale, our own implementation of the camera maker's fixed-point scale table:
 * qs_xtof_tab[k] is 2^-k, the factor that turns a fixed-point number with
 * k fraction bits into its value.  gimbalgeo_to_ptz_x results have 16 fraction bits:
 *     float degrees = (float)fixed * qs_xtof_tab[16];
 */
#ifdef __cplusplus
extern "C" {
#endif

#define QS_XTOF_TAB_SIZE 32

/* Entries 0 to 31: 1, 1/2, 1/4, ... 2^-31 (each exact in single precision). */
extern const float qs_xtof_tab[QS_XTOF_TAB_SIZE];

#ifdef __cplusplus
}
#endif

#endif
