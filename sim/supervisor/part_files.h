/*
 * The files the camera's parts are started with: the private bus's configuration, nginx's
 * configuration and account files, viewpick's user and group databases, the socket folders and
 * their modes, and where nss_wrapper is.
 *
 * Run as root, the camera lets nginx's workers (user and group www-data) reach the sockets and
 * the account files, and nobody else; otherwise everything belongs to the running user alone.
 */
#pragma once

#include <gio/gio.h>

#include <string>

#include "camera_settings.h"

/* The group of nginx's workers, or -1 when the camera does not run as root (or the machine has
 * no such group). */
int part_files_worker_group(void);

/* The view-mode API's accounts (admin, operator, viewer, guest, anonymous): the first three are
 * members of the group of their name, guest is in none, anonymous is the web's anonymous
 * caller. NULL-terminated. */
const char *const *part_files_viewpick_accounts(void);

/* PATHS.bus_config from sim/dbus/system-bus.conf.in. */
gboolean part_files_write_bus_config(const camera_paths &paths, GError **error);

/* PATHS.nginx_config from deploy/nginx/nginx.conf.in for PORT; without VIEWPICK the view-mode
 * location answers 503. */
gboolean part_files_write_nginx_config(const camera_paths &paths, int port, gboolean viewpick,
                                       int worker_group, GError **error);

/* The account file PATH: every one of USERS with PASSWORD's SHA-512 crypt hash (openssl
 * passwd -6), readable by the owner only, or by the workers' group too. */
gboolean part_files_write_htpasswd(const std::string &path, const char *password,
                                   const char *const *users, int worker_group, GError **error);

/* A new random password, as "openssl rand -base64 18" makes one. */
char *part_files_new_password(GError **error);

/* PATHS.users_dir/passwd and group for nss_wrapper: the accounts, their groups, and the running
 * user with its primary group (so that the service's own identity resolves too). */
gboolean part_files_write_users(const camera_paths &paths, GError **error);

/* Makes the socket folder PATH: group of the workers and setgid (2770), or 0700. */
gboolean part_files_socket_dir(const std::string &path, int worker_group, GError **error);

/* Folders of nginx's own files; as root, the camera's folder and nginx's lets the workers in. */
gboolean part_files_nginx_dirs(const camera_paths &paths, int worker_group, GError **error);

/* PATHS.web_dir made afresh as a copy of the source tree's aimcal/web (the calibration page's
 * files, every folder of it), readable by nginx's workers. */
gboolean part_files_copy_web(const camera_paths &paths, int worker_group, GError **error);

/* libnss_wrapper.so as SETTINGS say or where the system keeps it; NULL when there is none. */
char *part_files_find_nss_wrapper(const camera_settings *settings);
