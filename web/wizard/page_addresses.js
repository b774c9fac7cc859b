/* The maker's addresses the page uses by itself: settings of the build, which may
   replace these values when it joins the page. */
const pageAddresses = Object.freeze({
  installerVersionUrl: "https://www.rezoverizo.com/installer-version.json",
  maintenanceStatusUrl: "https://www.rezoverizo.com/maintenance-status.json",
  downloadPageUrl: "https://www.rezoverizo.com/download",
  supportEmail: "support@rezoverizo.com",
  mailDomain: "rezoverizo.com",
});
