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
#include "wps/wps.h"
#include "wpa_supplicant_i.h"

/* What the program gives the library: its hand-off of a received WPS
 * credential (field by field, with lengths), the group owner's SSID from the
 * device name and postfix (its length, or -1 for the library's own), and the
 * group's passphrase (0 when written, NUL-terminated, into a buffer of the
 * size given). */
typedef void (*wpas_cred_hook)(const u8 *ssid, size_t ssid_len, u16 auth_type,
			       u16 encr_type, u8 key_idx, const u8 *key,
			       size_t key_len, const u8 *mac);
typedef int (*wpas_ssid_hook)(u8 *ssid, const char *device_name,
			      const char *postfix);
typedef int (*wpas_passphrase_hook)(char *out, size_t size);

int wpa_supplicant_thread_main(const char *driver, const char *ifname,
			       const char *ctrl_global, const char *ctrl_dir,
			       const char *debug_file, int stop_fd);
void wpa_supplicant_thread_set_hooks(wpas_cred_hook cred, wpas_ssid_hook ssid,
				     wpas_passphrase_hook passphrase);
void wpas_wps_save_cred(const struct wps_credential *cred);
int printsrv_p2p_ssid(u8 *ssid, size_t *ssid_len, const char *device_name,
		      const u8 *postfix, size_t postfix_len);
int printsrv_p2p_passphrase(char *out, size_t size);

static OSSL_LIB_CTX *own_ctx;
static wpas_cred_hook cred_hook;
static wpas_ssid_hook ssid_hook;
static wpas_passphrase_hook passphrase_hook;


void wpa_supplicant_thread_set_hooks(wpas_cred_hook cred, wpas_ssid_hook ssid,
				     wpas_passphrase_hook passphrase)
{
	cred_hook = cred;
	ssid_hook = ssid;
	passphrase_hook = passphrase;
}


/* Called first for each received credential, before the library's own
 * checks: the program copies what it needs and keeps no pointer. */
void wpas_wps_save_cred(const struct wps_credential *cred)
{
	if (!cred_hook || !cred)
		return;
	cred_hook(cred->ssid, cred->ssid_len, cred->auth_type,
		  cred->encr_type, cred->key_idx, cred->key, cred->key_len,
		  cred->mac_addr);
}


/* The group owner's SSID: 0 when the program made it, -1 for the
 * library's own. */
int printsrv_p2p_ssid(u8 *ssid, size_t *ssid_len, const char *device_name,
		      const u8 *postfix, size_t postfix_len)
{
	char text[SSID_MAX_LEN + 1];
	int len;

	if (!ssid_hook)
		return -1;
	if (postfix_len > SSID_MAX_LEN)
		postfix_len = SSID_MAX_LEN;
	os_memcpy(text, postfix, postfix_len);
	text[postfix_len] = '\0';
	len = ssid_hook(ssid, device_name ? device_name : "", text);
	if (len <= 0 || len > SSID_MAX_LEN)
		return -1;
	*ssid_len = len;
	return 0;
}


/* The group's passphrase: 0 when the program gave one. */
int printsrv_p2p_passphrase(char *out, size_t size)
{
	if (!passphrase_hook)
		return -1;
	return passphrase_hook(out, size);
}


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
			       const char *ctrl_global, const char *ctrl_dir,
			       const char *debug_file, int stop_fd)
{
	struct wpa_params params;
	struct wpa_interface iface;
	struct wpa_global *global;
	OSSL_LIB_CTX *ctx, *prev;
	int rc = -1;

	/*
	 * An OpenSSL library context of the supplicant's own, this thread's
	 * default: the legacy provider that the library loads (MD4 and DES for
	 * MSCHAPv2 and LEAP) stays in it and out of the program's TLS.  It is
	 * made once and kept for every later run: the library loads the
	 * provider only once in the process.
	 */
	if (!own_ctx)
		own_ctx = OSSL_LIB_CTX_new();
	ctx = own_ctx;
	if (!ctx)
		return -1;
	prev = OSSL_LIB_CTX_set0_default(ctx);

	os_memset(&params, 0, sizeof(params));
	params.wpa_debug_level = MSG_INFO;
	params.wpa_debug_file_path = debug_file;
	params.ctrl_interface = (char *) ctrl_global;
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
	return rc;
}
