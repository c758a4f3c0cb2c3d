// Addresses of the service's file endpoints.
#include "file/files_url.h"

namespace file {

std::string files_url(std::string_view base, const config::Credentials& creds,
                      std::string_view action) {
    std::string url(base);
    url += "/orgs/" + creds.Organization + "/projects/" + creds.Project + "/repos/" +
           creds.Repository + "/files/";
    url += action;
    return url;
}

}  // namespace file
