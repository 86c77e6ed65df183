<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template name="count">
    <xsl:param name="i" select="0"/>
    <xsl:if test="$i &lt; 20"><xsl:value-of select="$i"/>,<xsl:call-template name="count"><xsl:with-param name="i" select="$i + 1"/></xsl:call-template></xsl:if>
  </xsl:template>
  <xsl:template match="/"><xsl:call-template name="count"/></xsl:template>
</xsl:stylesheet>
