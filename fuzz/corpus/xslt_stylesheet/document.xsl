<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><r><xsl:copy-of select="document('secret.txt')"/><xsl:value-of select="unparsed-text('secret.txt')"/></r></xsl:template>
</xsl:stylesheet>
