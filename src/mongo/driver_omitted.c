// The parts of the MongoDB C driver that the plugin never uses, left out of
// the static executable (OMBREL_STATIC).
//
// Debian's static driver archive was built with Cyrus SASL (for Kerberos,
// GSSAPI) and with libmongocrypt (client-side field-level encryption), so its
// objects name those libraries' functions. Linking the real ones would bring
// in SASL's plugin loading (it opens every module under the system's sasl2
// folder at driver start) and the whole encryption stack. The definitions
// below stand in for them:
//
// - SASL: the driver's start-up calls succeed without loading anything, and
//   the client lists no mechanism, so a connection string that asks for
//   authMechanism=GSSAPI fails its authentication with the driver's
//   "Unsupported mechanism by client: GSSAPI" error. SCRAM-SHA-1,
//   SCRAM-SHA-256, PLAIN and MONGODB-X509 are the driver's own code and do not
//   go through SASL.
// - libmongocrypt: reached only through automatic or explicit encryption,
//   which the plugin never configures (a connection string cannot turn it
//   on). Every call fails.
//
// The prototypes come from the installed headers, so a signature that drifts
// from the library's is a compile error.
#include <mongocrypt/mongocrypt.h>
#include <sasl/sasl.h>
#include <stddef.h>
#include <string.h>

static const char kOmitted[] = "not available in this build of the plugin";

// ---- Cyrus SASL ------------------------------------------------------------

void sasl_set_mutex(sasl_mutex_alloc_t* alloc, sasl_mutex_lock_t* lock, sasl_mutex_unlock_t* unlock,
                    sasl_mutex_free_t* release) {}
int sasl_client_init(const sasl_callback_t* callbacks) { return SASL_OK; }
int sasl_client_done(void) { return SASL_OK; }
const char** sasl_global_listmech(void) {
  static const char* none[] = {NULL};
  return none;
}
int sasl_client_new(const char* service, const char* serverFQDN, const char* iplocalport, const char* ipremoteport,
                    const sasl_callback_t* prompt_supp, unsigned flags, sasl_conn_t** pconn) {
  if (pconn != NULL) *pconn = NULL;
  return SASL_NOMECH;
}
int sasl_client_start(sasl_conn_t* conn, const char* mechlist, sasl_interact_t** prompt_need, const char** clientout,
                      unsigned* clientoutlen, const char** mech) {
  return SASL_NOMECH;
}
int sasl_client_step(sasl_conn_t* conn, const char* serverin, unsigned serverinlen, sasl_interact_t** prompt_need,
                     const char** clientout, unsigned* clientoutlen) {
  return SASL_NOMECH;
}
void sasl_dispose(sasl_conn_t** pconn) {
  if (pconn != NULL) *pconn = NULL;
}
const char* sasl_errstring(int saslerr, const char* langlist, const char** outlang) {
  if (outlang != NULL) *outlang = "en-us";
  return kOmitted;
}
const char* sasl_errdetail(sasl_conn_t* conn) { return kOmitted; }

// ---- libmongocrypt -----------------------------------------------------------

static const char* omitted(uint32_t* len) {
  if (len != NULL) *len = (uint32_t)strlen(kOmitted);
  return kOmitted;
}

uint8_t* mongocrypt_binary_data(const mongocrypt_binary_t* binary) { return NULL; }
void mongocrypt_binary_destroy(mongocrypt_binary_t* binary) {}
uint32_t mongocrypt_binary_len(const mongocrypt_binary_t* binary) { return 0; }
mongocrypt_binary_t* mongocrypt_binary_new(void) { return NULL; }
mongocrypt_binary_t* mongocrypt_binary_new_from_data(uint8_t* data, uint32_t len) { return NULL; }
const char* mongocrypt_crypt_shared_lib_version_string(const mongocrypt_t* crypt, uint32_t* len) { return omitted(len); }
bool mongocrypt_ctx_datakey_init(mongocrypt_ctx_t* ctx) { return false; }
bool mongocrypt_ctx_decrypt_init(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* doc) { return false; }
void mongocrypt_ctx_destroy(mongocrypt_ctx_t* ctx) {}
bool mongocrypt_ctx_encrypt_init(mongocrypt_ctx_t* ctx, const char* db, int32_t db_len, mongocrypt_binary_t* cmd) { return false; }
bool mongocrypt_ctx_explicit_decrypt_init(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* msg) { return false; }
bool mongocrypt_ctx_explicit_encrypt_init(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* msg) { return false; }
bool mongocrypt_ctx_finalize(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* out) { return false; }
bool mongocrypt_ctx_kms_done(mongocrypt_ctx_t* ctx) { return false; }
bool mongocrypt_ctx_mongo_done(mongocrypt_ctx_t* ctx) { return false; }
bool mongocrypt_ctx_mongo_feed(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* reply) { return false; }
bool mongocrypt_ctx_mongo_op(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* op_bson) { return false; }
mongocrypt_ctx_t* mongocrypt_ctx_new(mongocrypt_t* crypt) { return NULL; }
mongocrypt_kms_ctx_t* mongocrypt_ctx_next_kms_ctx(mongocrypt_ctx_t* ctx) { return NULL; }
bool mongocrypt_ctx_provide_kms_providers(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* kms_providers_definition) { return false; }
bool mongocrypt_ctx_rewrap_many_datakey_init(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* filter) { return false; }
bool mongocrypt_ctx_setopt_algorithm(mongocrypt_ctx_t* ctx, const char* algorithm, int len) { return false; }
bool mongocrypt_ctx_setopt_contention_factor(mongocrypt_ctx_t* ctx, int64_t contention_factor) { return false; }
bool mongocrypt_ctx_setopt_key_alt_name(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* key_alt_name) { return false; }
bool mongocrypt_ctx_setopt_key_encryption_key(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* bin) { return false; }
bool mongocrypt_ctx_setopt_key_id(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* key_id) { return false; }
bool mongocrypt_ctx_setopt_key_material(mongocrypt_ctx_t* ctx, mongocrypt_binary_t* key_material) { return false; }
bool mongocrypt_ctx_setopt_query_type(mongocrypt_ctx_t* ctx, const char* query_type, int len) { return false; }
mongocrypt_ctx_state_t mongocrypt_ctx_state(mongocrypt_ctx_t* ctx) { return MONGOCRYPT_CTX_ERROR; }
bool mongocrypt_ctx_status(mongocrypt_ctx_t* ctx, mongocrypt_status_t* status) { return false; }
void mongocrypt_destroy(mongocrypt_t* crypt) {}
bool mongocrypt_init(mongocrypt_t* crypt) { return false; }
uint32_t mongocrypt_kms_ctx_bytes_needed(mongocrypt_kms_ctx_t* kms) { return 0; }
bool mongocrypt_kms_ctx_endpoint(mongocrypt_kms_ctx_t* kms, const char** endpoint) { return false; }
bool mongocrypt_kms_ctx_feed(mongocrypt_kms_ctx_t* kms, mongocrypt_binary_t* bytes) { return false; }
const char* mongocrypt_kms_ctx_get_kms_provider(mongocrypt_kms_ctx_t* kms, uint32_t* len) { return omitted(len); }
bool mongocrypt_kms_ctx_message(mongocrypt_kms_ctx_t* kms, mongocrypt_binary_t* msg) { return false; }
bool mongocrypt_kms_ctx_status(mongocrypt_kms_ctx_t* kms, mongocrypt_status_t* status) { return false; }
mongocrypt_t* mongocrypt_new(void) { return NULL; }
void mongocrypt_setopt_append_crypt_shared_lib_search_path(mongocrypt_t* crypt, const char* path) {}
void mongocrypt_setopt_bypass_query_analysis(mongocrypt_t* crypt) {}
bool mongocrypt_setopt_encrypted_field_config_map(mongocrypt_t* crypt, mongocrypt_binary_t* efc_map) { return false; }
bool mongocrypt_setopt_kms_providers(mongocrypt_t* crypt, mongocrypt_binary_t* kms_providers) { return false; }
bool mongocrypt_setopt_log_handler(mongocrypt_t* crypt, mongocrypt_log_fn_t log_fn, void* log_ctx) { return false; }
bool mongocrypt_setopt_schema_map(mongocrypt_t* crypt, mongocrypt_binary_t* schema_map) { return false; }
void mongocrypt_setopt_set_crypt_shared_lib_path_override(mongocrypt_t* crypt, const char* path) {}
void mongocrypt_setopt_use_need_kms_credentials_state(mongocrypt_t* crypt) {}
bool mongocrypt_status(mongocrypt_t* crypt, mongocrypt_status_t* status) { return false; }
uint32_t mongocrypt_status_code(mongocrypt_status_t* status) { return 0; }
void mongocrypt_status_destroy(mongocrypt_status_t* status) {}
const char* mongocrypt_status_message(mongocrypt_status_t* status, uint32_t* len) { return omitted(len); }
mongocrypt_status_t* mongocrypt_status_new(void) { return NULL; }
