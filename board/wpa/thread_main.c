/*
 * The supplicant as a thread of the print server, built into the library in
 * place of its main.c (the build copies it into the supplicant's source tree
 * and names it as the configuration's main).
 *
 * It runs one interface on one driver with its control socket in the given
 * directory, installs no signal handler (the program's signals are blocked
 * in this thread and stay the program's), and ends its loop on TERMINATE or
 * when a byte arrives on the stop descriptor.  Every path it is given is
 * already the board's own mapping.
 */

#include "includes.h"

#include <openssl/crypto.h>

#include "common.h"
#include "eloop.h"
#include "wpa_supplicant_i.h"

int wpa_supplicant_thread_main(const char *driver, const char *ifname,
			       const char *ctrl_dir, const char *debug_file,
			       int stop_fd);


static void stop_requested(int sock, void *eloop_ctx, void *sock_ctx)
{
	char buf[16];

	(void) eloop_ctx;
	(void) sock_ctx;
	while (read(sock, buf, sizeof(buf)) > 0)
		;
	wpa_printf(MSG_INFO, "supplicant: stop requested");
	eloop_terminate();
}


int wpa_supplicant_thread_main(const char *driver, const char *ifname,
			       const char *ctrl_dir, const char *debug_file,
			       int stop_fd)
{
	struct wpa_params params;
	struct wpa_interface iface;
	struct wpa_global *global;
	OSSL_LIB_CTX *ctx, *prev;
	int rc = -1;

	/*
	 * An OpenSSL library context of this thread's own, its default: the
	 * legacy provider that the TLS set-up loads (MD4 and DES for MSCHAPv2
	 * and LEAP) stays in this thread and out of the program's TLS.
	 */
	ctx = OSSL_LIB_CTX_new();
	if (!ctx)
		return -1;
	prev = OSSL_LIB_CTX_set0_default(ctx);

	os_memset(&params, 0, sizeof(params));
	params.wpa_debug_level = MSG_INFO;
	params.wpa_debug_file_path = debug_file;
	global = wpa_supplicant_init(&params);
	if (global) {
		os_memset(&iface, 0, sizeof(iface));
		iface.ifname = ifname;
		iface.driver = driver;
		iface.ctrl_interface = ctrl_dir;
		if (wpa_supplicant_add_iface(global, &iface, NULL) &&
		    eloop_register_read_sock(stop_fd, stop_requested, NULL,
					     NULL) == 0) {
			/* The library's own run would install signal handlers:
			 * the loop runs bare. */
			eloop_run();
			eloop_unregister_read_sock(stop_fd);
			rc = 0;
		}
		wpa_supplicant_deinit(global);
	}

	OSSL_LIB_CTX_set0_default(prev);
	OSSL_LIB_CTX_free(ctx);
	return rc;
}
