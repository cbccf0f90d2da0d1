"""Command-line tool, synthetic recordings and plots for ictoscan and spikeloom."""
