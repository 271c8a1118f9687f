/*
 * Supplies the rndc options text and builds the rndc key block around the current rndc_secret().
 */
#include "vaskel/resolver/named_conf_texts.h"

#include "vaskel/config/settings.h"

const char* rndc_options_text() { return named_text::kRndcOptions; }

std::string rndc_key_block() {
  return "key rndc-key {\n"
         "   algorithm hmac-md5;\n"
         "   secret \"" +
         rndc_secret() +
         "\";\n"
         "};\n";
}
