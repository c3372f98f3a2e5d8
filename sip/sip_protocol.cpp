// Placeholder until the SIP vocabulary lands.
