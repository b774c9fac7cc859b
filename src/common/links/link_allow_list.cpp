/*
 * Builds the shared list on first use; the initialisers follow member order: exact hosts, domains,
 * mail domain.
 */
#include "common/links/link_allow_list.h"

namespace RezovErizo::Wizard
{
const LinkAllowList& LinkAllowList::shipped()
{
    static const LinkAllowList list {
        { "rezoverizo.com", "www.rezoverizo.com", "download.rezoverizo.com" },
        { "auth0.com" },
        "rezoverizo.com",
    };
    return list;
}
} // namespace RezovErizo::Wizard
