// Addresses of the service's file endpoints.
#include "file/files_url.h"

#include "config/environment.h"

namespace file {

std::string files_url(const config::Credentials& creds, std::string_view action) {
    std::string url = config::api_base_url();
    url += "/orgs/" + creds.Organization + "/projects/" + creds.Project + "/repos/" +
           creds.Repository + "/files/";
    url += action;
    return url;
}

}  // namespace file
