// Addresses of the service's file endpoints.
#include "file/files_url.h"

#include "config/credentials.h"
#include "config/environment.h"

namespace file {

std::string files_url(std::string_view action) {
    const config::Credentials& creds = config::Creds;
    std::string url = config::api_base_url();
    url += "/orgs/" + creds.Organization + "/projects/" + creds.Project + "/repos/" +
           creds.Repository + "/files/";
    url += action;
    return url;
}

}  // namespace file
