<?xml version="1.0" encoding="UTF-8"?>
<!-- The printable form of page 250. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="250"/>
  <xsl:param name="medium" select="'print'"/>
</xsl:stylesheet>
