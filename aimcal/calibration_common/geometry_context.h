#pragma once
/* A geometry library context that is deleted on every way out of the scope that made it. */
#include "gimbalgeo.h"

struct geometry_context {
    gimbalgeo_context *context = gimbalgeo_context_create();
    geometry_context() = default;
    geometry_context(const geometry_context &) = delete;
    geometry_context &operator=(const geometry_context &) = delete;
    ~geometry_context()
    {
        if (context)
            gimbalgeo_context_delete(context);
    }
};
