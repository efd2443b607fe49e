"""Kestrom: Kafka relay and HTTP exposer actors for nautilus_trader nodes."""
