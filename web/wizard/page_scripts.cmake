# The page's scripts, joined into its one script in this order. Each area file declares
# its names at the top level; wizard.js (helpers, the bridge, start-up and routing) comes
# last, so that everything it starts with is already declared.
set(wizard_page_scripts
  page_addresses.js
  page_dialog.js
  flow_state.js
  flow_pages.js
  page_flows.js
  service_sockets.js
  service_notices.js
  speaker_roles.js
  speaker_groups.js
  room_arrivals.js
  room_geometry.js
  room_map.js
  capture_rate_check.js
  measurement_screen.js
  nearfield_screen.js
  mic_cal_reader.js
  mic_cal_slots.js
  seat_guide.js
  live_locate.js
  device_matching.js
  session_rate_state.js
  session_rate_dialogs.js
  timing_reference.js
  start_offset.js
  device_screens.js
  processing_screen.js
  mic_screens.js
  speaker_names.js
  name_suggestions.js
  developer_mode.js
  speaker_config.js
  resume_start.js
  wizard.js)
