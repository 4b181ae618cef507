/*
 * The floor for the request benchmark: the least a FastCGI responder on the same library can do.
 * It accepts each request, reads the body and answers a fixed getSupportedVersions reply, with no
 * parsing and no threads.  Usage: FCGI_SOCKET_NAME=/path fcgi_floor
 *
 * Linked with a definition of floor_prepare (opencv_floor.cpp), it calls it first.
 */
#include <fcgiapp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char reply[] =
    "Content-Type: application/json\r\n\r\n"
    "{\n  \"apiVersion\": \"1.0\",\n  \"method\": \"getSupportedVersions\",\n"
    "  \"data\": {\n    \"apiVersions\": [\n      \"1.0\"\n    ]\n  }\n}";

/* What a floor built on this one does before it listens; none for the bare responder. */
extern void floor_prepare(void) __attribute__((weak));

int main(void)
{
    if (floor_prepare)
        floor_prepare();
    const char *path = getenv("FCGI_SOCKET_NAME");
    if (!path || FCGX_Init() != 0)
        return 1;
    int listen_socket = FCGX_OpenSocket(path, 5);
    if (listen_socket < 0)
        return 1;
    chmod(path, 0660);
    FCGX_Request request;
    FCGX_InitRequest(&request, listen_socket, 0);
    char body[4096];
    while (FCGX_Accept_r(&request) >= 0) {
        while (FCGX_GetStr(body, sizeof body, request.in) > 0) {
        }
        FCGX_PutStr(reply, (int)strlen(reply), request.out);
        FCGX_Finish_r(&request);
    }
    return 0;
}
