// The lookup service: other components send a LookupRequest (class 113) and
// get back every address the system resolver finds for the name.
#ifndef VASKEL_LOOKUP_LOOKUP_H_
#define VASKEL_LOOKUP_LOOKUP_H_

#include "vaskel/lookup/lookup_records.h"

class vaskel_comp;
class Kiv_Message;

int lookup_recv_msg(vaskel_comp* comp, Kiv_Message* msg);
int process_lookup(vaskel_comp* comp, const Kiv_Address& reply_to, const LookupRequest* request);
int do_lookup(vaskel_comp* comp, const LookupRequest* request, Kiv_Message** reply);

#endif  // VASKEL_LOOKUP_LOOKUP_H_
