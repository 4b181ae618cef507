/*
 * What the libraries here that talk to the camera's services on the system bus (frametap,
 * lumo, ovparameter) have in common: one bound for connecting to the bus and for each call.
 */
#pragma once

/* Bound of connecting to the system bus and of each call to a camera service. */
#define PLATFORM_BUS_TIMEOUT_MS 5000
